#pragma once

#include <stdexcept>

namespace brenvik::drs {

// A DRS fetch that can't go on: a refused request, a reply without what the row needs, a missing
// access token, a download error status, a file that can't be written. The message names the
// object, URL (without its query) or file at fault.
class DrsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace brenvik::drs

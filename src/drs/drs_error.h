#pragma once

#include "net/retry.h"

namespace brenvik::drs {

// A DRS fetch that can't go on: a refused request, a reply without what the row needs, a missing
// access token, a download error status, a file that can't be written. The message names the
// object, URL (without its query) or file at fault. Its remedy says whether another attempt may
// help: a busy server, an expired signed URL or access token; never a file that can't be written.
class DrsError : public net::Failure {
public:
    using net::Failure::Failure;
};

}  // namespace brenvik::drs

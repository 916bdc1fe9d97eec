#pragma once

#include <string>

namespace brenvik::net {

// The libcurl the process runs with (not the one it was built against), e.g. "libcurl/7.88.1".
std::string library_version();

}  // namespace brenvik::net

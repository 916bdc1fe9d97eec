#pragma once

#include <string>

namespace brenvik::util {

// The OpenSSL libcrypto the process runs with (not the one it was built against), e.g. "OpenSSL/3.0.11".
std::string library_version();

}  // namespace brenvik::util

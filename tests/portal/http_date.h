#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace brenvik::portal {

// The time as an HTTP date (IMF-fixdate, always GMT): "Sun, 06 Nov 1994 08:49:37 GMT", for
// Last-Modified, and for a Retry-After date in a fault's headers.
std::string http_date(std::chrono::system_clock::time_point time);

// Now, in whole seconds since the epoch.
std::int64_t unix_now();

// The time in seconds since the epoch as ISO 8601 UTC: "1994-11-06T08:49:37Z".
std::string iso_date(std::int64_t seconds);

}  // namespace brenvik::portal

#pragma once

#include <chrono>
#include <string_view>

namespace brenvik::drs {

// A standard DRS server answers 202 Accepted while it stages a file (from tape, say): the same
// request is made again after the wait it asks for, this many times at most.
inline constexpr unsigned preparing_requests = 30;

// The wait before asking again after a 202 whose Retry-After is `retry_after` (delta-seconds or
// an HTTP date, taken against `now`): 5 s when it is absent or can't be read, at least 1 s (a date
// in the past asks for none, and a server that is preparing a file is not asked in a busy loop),
// and at most `max_seconds` (http/retry-max-delay), however far ahead it points.
std::chrono::milliseconds preparing_delay(std::string_view retry_after, double max_seconds,
                                          std::chrono::system_clock::time_point now);

}  // namespace brenvik::drs

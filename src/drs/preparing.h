#pragma once

#include "net/http.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace brenvik::drs {

// A standard DRS server answers 202 Accepted while it stages a file (from tape, say): the same
// request is made again after the wait it asks for, this many times at most.
inline constexpr unsigned preparing_requests = 30;

// The most a 202's Retry-After may ask for: further ahead is no plan of the server's but a broken
// or hostile reply.
inline constexpr std::chrono::hours preparing_horizon{24};

// The wait before asking again after a 202 whose Retry-After is `retry_after` (delta-seconds or
// an HTTP date, taken against `now`): 5 s when it is absent or can't be read, at least 1 s (a
// server that is preparing a file is not asked in a busy loop), and at most `max_seconds`
// (http/retry-max-delay). Absent for a date in the past and for a wait beyond preparing_horizon:
// the request is not made again.
std::optional<std::chrono::milliseconds> preparing_delay(std::string_view retry_after, double max_seconds,
                                                         std::chrono::system_clock::time_point now);

// What a request that may be answered 202 is about, for the line that says it is waited for.
struct PreparingRequest {
    std::string subject;     // "DRS object 'x'", "bulk request for 12 DRS objects"
    const char* reply_name;  // "DRS object", "access", "bulk DRS object"...
    double max_seconds;      // http/retry-max-delay
};

// `request` through `client`, made again while the reply is 202 (at most preparing_requests more
// times, each after preparing_delay, with a line on standard error saying the file is being
// prepared and when it is asked for again); the first other reply is handed back. Throws DrsError
// naming the URL and the 202 when the last one is 202 still.
net::Response fetch_when_prepared(net::Client& client, const net::Request& request, const PreparingRequest& about);

}  // namespace brenvik::drs

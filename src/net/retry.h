#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>

namespace brenvik::net {

// What may make a failed request work when it is made again.
enum class Remedy {
    none,     // nothing: the same request would fail the same way
    wait,     // time: a dropped connection, a stall, a server that is overloaded or failing for a moment
    new_url,  // a fresh signed URL: the one used has expired or is no longer accepted
    login,    // a fresh access token: the service no longer accepts the one sent
};

// A failure that says what may cure it. `retry_after` is the wait the server asked for, if any.
class Failure : public std::runtime_error {
public:
    explicit Failure(const std::string& what, Remedy remedy = Remedy::none,
                     std::optional<std::chrono::milliseconds> retry_after = std::nullopt)
        : std::runtime_error(what), remedy_(remedy), retry_after_(retry_after) {}

    Remedy remedy() const noexcept { return remedy_; }
    const std::optional<std::chrono::milliseconds>& retry_after() const noexcept { return retry_after_; }

private:
    Remedy remedy_;
    std::optional<std::chrono::milliseconds> retry_after_;
};

// The remedies a caller will try when a request fails. A refusal that one of them may cure is then
// thrown as a Failure naming it, instead of being printed and given up on.
struct Recoverable {
    bool wait = false;   // another attempt is left
    bool login = false;  // a new login may follow a refused access token
};

// A refused request that the caller will cure (see Recoverable): a transient status while another
// attempt is left (Remedy::wait, with the wait that `retry_after`, the reply's Retry-After, asks
// for), a 401 when a new login may follow (Remedy::login). For one, the failure "<url>: the <what>
// request was refused with HTTP status <status>", to be thrown as the caller's own kind; absent
// for any other refusal, which the caller answers as it would with nothing left to try.
std::optional<Failure> curable_refusal(long status, std::string_view retry_after, const Recoverable& recoverable,
                                       const std::string& url, std::string_view what);

// A Failure's remedy; none for any other exception (a full disk does not get better by waiting).
Remedy remedy_of(const std::exception& error) noexcept;

// 408, 429, 500, 502, 503 and 504: statuses that say "not now" rather than "no".
bool is_transient_status(long status) noexcept;

// A Retry-After value, delta-seconds or an HTTP date (taken against `now`; a date in the past is no
// wait). Absent for anything else.
std::optional<std::chrono::milliseconds> parse_retry_after(std::string_view value,
                                                           std::chrono::system_clock::time_point now);

// How long to wait between attempts.
struct Backoff {
    double base_seconds = 1;  // http/retry-delay
    double max_seconds = 60;  // http/retry-max-delay
};

// The wait before attempt k + 1 (k = 1 for the first retry): "full jitter", a random time from 0 to
// min(max, base * 2^(k-1)), so that workers that failed together do not come back together. A
// Retry-After replaces it, capped at max.
std::chrono::milliseconds retry_delay(const Backoff& backoff, unsigned k,
                                      const std::optional<std::chrono::milliseconds>& retry_after,
                                      std::mt19937_64& random);

}  // namespace brenvik::net

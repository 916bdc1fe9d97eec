#include "net/retry.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <curl/curl.h>

namespace brenvik::net {

std::optional<Failure> curable_refusal(long status, std::string_view retry_after, const Recoverable& recoverable,
                                       const std::string& url, std::string_view what) {
    const bool wait = recoverable.wait && is_transient_status(status);
    const bool login = recoverable.login && status == 401;
    if (!wait && !login) return std::nullopt;
    return Failure(
        url + ": the " + std::string(what) + " request was refused with HTTP status " + std::to_string(status),
        wait ? Remedy::wait : Remedy::login, parse_retry_after(retry_after, std::chrono::system_clock::now()));
}

Remedy remedy_of(const std::exception& error) noexcept {
    const auto* failure = dynamic_cast<const Failure*>(&error);
    return failure ? failure->remedy() : Remedy::none;
}

bool is_transient_status(long status) noexcept {
    switch (status) {
    case 408:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504: return true;
    default: return false;
    }
}

std::optional<std::chrono::milliseconds> parse_retry_after(std::string_view value,
                                                           std::chrono::system_clock::time_point now) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (value.empty()) return std::nullopt;
    if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        long long seconds = 0;
        const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
        // Too many digits to count: as long as anyone would wait, which the cap then shortens.
        if (error != std::errc() || end != value.data() + value.size() || seconds > 86400LL * 365) {
            return std::chrono::hours(24 * 365);
        }
        return std::chrono::seconds(seconds);
    }
    const std::string text(value);
    const time_t when = curl_getdate(text.c_str(), nullptr);
    if (when < 0) return std::nullopt;
    // In seconds: a date centuries ahead is past the range of the clock's own ticks.
    const auto wait =
        std::chrono::seconds(when) - std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
    if (wait > std::chrono::hours(24 * 365)) return std::chrono::hours(24 * 365);
    return std::max(std::chrono::milliseconds(0), wait);
}

std::chrono::milliseconds retry_delay(const Backoff& backoff, unsigned k,
                                      const std::optional<std::chrono::milliseconds>& retry_after,
                                      std::mt19937_64& random) {
    const double cap_ms = backoff.max_seconds * 1000.0;
    if (retry_after) {
        return std::chrono::milliseconds(static_cast<long long>(std::min(static_cast<double>(retry_after->count()), cap_ms)));
    }
    const double exponent = std::min(static_cast<double>(k == 0 ? 0 : k - 1), 62.0);
    const double ceiling = std::min(cap_ms, backoff.base_seconds * 1000.0 * std::exp2(exponent));
    std::uniform_real_distribution<double> pick(0.0, ceiling);
    return std::chrono::milliseconds(static_cast<long long>(pick(random)));
}

}  // namespace brenvik::net

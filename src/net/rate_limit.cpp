#include "net/rate_limit.h"

#include <algorithm>
#include <thread>

namespace brenvik::net {

namespace {

// What the budget saves up while idle: a short burst at the start, not a second's worth, so a run
// of a few seconds stays close to its limit too.
constexpr auto burst = std::chrono::milliseconds(250);
constexpr long least_piece = 1024;  // CURLOPT_BUFFERSIZE's least

}  // namespace

RateLimit::RateLimit(std::uint64_t bytes_a_second) : bucket_(bytes_a_second, burst) {}

void RateLimit::take(std::size_t size) const { std::this_thread::sleep_until(bucket_.take(size)); }

long RateLimit::piece_size(long most) const {
    const std::uint64_t eighth = rate() / 8;
    return std::clamp(static_cast<long>(std::min<std::uint64_t>(eighth, static_cast<std::uint64_t>(most))),
                      std::min(least_piece, most), most);
}

std::uint64_t RateLimit::share() const { return std::max<std::uint64_t>(rate() / sharers_, 1); }

}  // namespace brenvik::net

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

void RateLimit::share_among(std::size_t workers, std::size_t connections) {
    workers_ = std::max<std::size_t>(workers, 1);
    connections_ = std::max<std::size_t>(connections, 1);
}

std::uint64_t RateLimit::worker_share() const { return std::max<std::uint64_t>(rate() / workers_, 1); }

std::uint64_t RateLimit::connection_share() const { return std::max<std::uint64_t>(worker_share() / connections_, 1); }

long low_speed_limit(const Options& options) {
    if (!options.rate_limit) return options.low_speed_limit;
    const std::uint64_t quarter = options.rate_limit->connection_share() / 4;
    return static_cast<long>(std::min<std::uint64_t>(static_cast<std::uint64_t>(options.low_speed_limit), quarter));
}

}  // namespace brenvik::net

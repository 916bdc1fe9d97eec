#pragma once

#include "net/request.h"
#include "os/shared_bucket.h"

#include <cstddef>
#include <cstdint>

namespace brenvik::net {

// The run's one limit on received bytes (--limit_rate, http/limit-rate): made in the main process
// before the workers fork, so that every worker and every connection draws on the same budget and
// one worker may use what the others leave.
class RateLimit {
public:
    // Throws std::system_error when the shared budget can't be made.
    explicit RateLimit(std::uint64_t bytes_a_second);

    std::uint64_t rate() const { return bucket_.rate(); }

    // Counts `size` bytes just received and waits while the budget is overdrawn. Called from a
    // transfer's write callback: the wait holds back the reading of that connection, and the
    // kernel's receive window then slows the sender.
    void take(std::size_t size) const;

    // The largest piece a transfer should be handed at once: an eighth of a second's worth (at
    // least libcurl's least buffer), so that no wait is long beside the other transfers.
    long piece_size(long most) const;

    // The run's `workers`, with up to `connections` each: set before the workers fork.
    void share_among(std::size_t workers, std::size_t connections);
    // The rate divided among the workers (what each Aspera tool, which can't draw on the budget,
    // is given), and among all their connections; at least 1.
    std::uint64_t worker_share() const;
    std::uint64_t connection_share() const;

private:
    mutable os::SharedBucket bucket_;
    std::size_t workers_ = 1;
    std::size_t connections_ = 1;
};

// The low-speed rule's bytes a second: http/low-speed-limit, but under a rate limit at most a
// quarter of a connection's share of it, so that the limit itself never trips the rule.
long low_speed_limit(const Options& options);

}  // namespace brenvik::net

#pragma once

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

    // The share of each of `count` users that can't draw on the budget (the Aspera tool of each
    // worker): the rate divided among them, at least 1. Set before the workers fork.
    void share_among(std::size_t count) { sharers_ = count > 0 ? count : 1; }
    std::uint64_t share() const;

private:
    mutable os::SharedBucket bucket_;
    std::size_t sharers_ = 1;
};

}  // namespace brenvik::net

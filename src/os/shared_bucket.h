#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace brenvik::os {

// A budget of units a second that this process and every child it forks afterwards draw on
// together, lock-free: one anonymous shared page, unmapped when the owner goes. The budget's
// account is the moment up to which what was taken has been paid for; idle, it saves up at most
// `burst` of its rate. Times are CLOCK_MONOTONIC's, which every process of the machine shares.
class SharedBucket {
public:
    using Clock = std::chrono::steady_clock;

    // `rate` at least 1. Throws std::system_error when the page can't be mapped.
    SharedBucket(std::uint64_t rate, std::chrono::nanoseconds burst);
    ~SharedBucket();
    SharedBucket(const SharedBucket&) = delete;
    SharedBucket& operator=(const SharedBucket&) = delete;

    // Takes `units` at once, into debt if need be, and returns the moment from which the budget
    // has covered them: the taker waits until then before it takes more (at once when it is past).
    Clock::time_point take(std::uint64_t units);

    std::uint64_t rate() const { return rate_; }

private:
    std::uint64_t rate_;
    std::int64_t burst_;                     // nanoseconds
    std::atomic<std::int64_t>* paid_until_;  // in the shared page: nanoseconds of Clock
};

}  // namespace brenvik::os

#pragma once

#include "drs/byte_ranges.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <vector>

namespace brenvik::drs {

// The size of the segments a file of `total` bytes is cut into for `connections` connections:
// several per connection, so that one that frees up takes the next and a slow one holds little.
std::uint64_t segment_size(std::uint64_t total, unsigned connections);

// The ranges a file fetched over several connections has yet to ask for, in the order they are
// asked: ranges handed back first, then the gaps, cut into segments only as they are asked for.
// Only the gaps are held, not their segments: whatever size the record gives, the plan takes no
// more memory than the complete ranges the partial file's mark holds. A range waiting out its retry
// delay is handed back once its time has come.
class SegmentPlan {
public:
    using Clock = std::chrono::steady_clock;

    // `segment`: the size of the segments the gaps are cut into.
    explicit SegmentPlan(std::uint64_t segment) : segment_(segment) {}

    // Plans the gaps of `done` in [0, total), forgetting every range handed back or waiting.
    void plan(const RangeSet& done, std::uint64_t total);

    // Whether a range can be asked for now.
    bool more_to_ask() const { return !todo_.empty() || !unplanned_.empty(); }
    // Whether a range waits for its time.
    bool waiting() const { return !waiting_.empty(); }

    // The next range to ask for; only when more_to_ask().
    ByteRange next();
    // A range to ask for again before any other.
    void hand_back(ByteRange range) { todo_.push_front(range); }
    // A range to hand back at `when`.
    void wait(Clock::time_point when, ByteRange range) { waiting_.push_back({when, range}); }
    // Hands back every waiting range whose time has come by `now`, the earliest in the file first,
    // so that the file's beginning completes and its digest moves on.
    void wake(Clock::time_point now);
    // The time from `now` until the next waiting range's, at most `most`.
    std::chrono::milliseconds next_wake(Clock::time_point now, std::chrono::milliseconds most) const;

private:
    struct Waiting {
        Clock::time_point when;
        ByteRange range;
    };

    std::uint64_t segment_;
    std::deque<ByteRange> todo_;       // handed back: asked for again before anything new
    std::deque<ByteRange> unplanned_;  // missing, cut into segments only as they are asked for
    std::vector<Waiting> waiting_;
};

}  // namespace brenvik::drs

/*
 * Hands out the byte ranges a multi-connection fetch asks for: ranges handed back come first, then
 * segments cut off the front gap only when asked for. wake returns retried ranges once they are
 * due, and next_wake bounds how long the caller may block.
 */
#include "drs/segment_plan.h"

#include <algorithm>

namespace brenvik::drs {

namespace {

constexpr std::uint64_t smallest_segment = 1024 * 1024;
constexpr std::uint64_t largest_segment = 32 * 1024 * 1024;
constexpr unsigned segments_per_connection = 4;

}  // namespace

std::uint64_t segment_size(std::uint64_t total, unsigned connections) {
    // Four segments per connection, with 0 connections counted as 1, then clamped to 1 to 32 MiB:
    // 400 MiB over 4 connections gives 25 MiB, while 1 MiB over 4 connections gives 1 MiB.
    const std::uint64_t share = total / (std::max(1u, connections) * std::uint64_t{segments_per_connection});
    return std::clamp(share, smallest_segment, largest_segment);
}

void SegmentPlan::plan(const RangeSet& done, std::uint64_t total) {
    todo_.clear();
    waiting_.clear();
    const std::vector<ByteRange> gaps = done.missing(total);
    unplanned_.assign(gaps.begin(), gaps.end());
}

ByteRange SegmentPlan::next() {
    if (!todo_.empty()) {
        const ByteRange range = todo_.front();
        todo_.pop_front();
        return range;
    }
    ByteRange& gap = unplanned_.front();
    // Takes at most one segment from the gap's start and shrinks the gap. A 5 MiB gap with 2 MiB
    // segments yields [0,2), [2,4) and [4,5) MiB, and then the gap is dropped.
    const ByteRange segment{gap.first, gap.first + std::min(segment_, gap.size())};
    gap.first = segment.end;
    if (gap.size() == 0) unplanned_.pop_front();
    return segment;
}

void SegmentPlan::wake(Clock::time_point now) {
    // Latest first, each pushed to the front: the earliest ends up asked for first.
    std::sort(waiting_.begin(), waiting_.end(), [](const Waiting& a, const Waiting& b) { return a.range.first > b.range.first; });
    for (auto w = waiting_.begin(); w != waiting_.end();) {
        if (w->when > now) {
            ++w;
            continue;
        }
        todo_.push_front(w->range);
        w = waiting_.erase(w);
    }
}

std::chrono::milliseconds SegmentPlan::next_wake(Clock::time_point now, std::chrono::milliseconds most) const {
    auto wait = most;
    for (const Waiting& w : waiting_) {
        // A range already due counts as 0 ms; with nothing waiting, the result is `most`.
        wait = std::min(wait, std::max(std::chrono::milliseconds(0),
                                       std::chrono::duration_cast<std::chrono::milliseconds>(w.when - now)));
    }
    return wait;
}

}  // namespace brenvik::drs

/*
 * Keeps the complete parts of a file as a sorted vector of disjoint, non-touching half-open
 * ranges. add is the only writer and keeps that order by merging; the queries rely on the sort to
 * stop early.
 */
#include "drs/byte_ranges.h"

#include <algorithm>

namespace brenvik::drs {

void RangeSet::add(ByteRange range) {
    // Empty or reversed ranges such as {7, 3} are dropped, so size never underflows.
    if (range.end <= range.first) return;
    // The first range that ends at or after the new one's start may touch it; merge every range
    // from there that begins no later than its end.
    auto from = std::lower_bound(ranges_.begin(), ranges_.end(), range.first,
                                 [](const ByteRange& r, std::uint64_t first) { return r.end < first; });
    auto to = from;
    while (to != ranges_.end() && to->first <= range.end) {
        range.first = std::min(range.first, to->first);
        range.end = std::max(range.end, to->end);
        ++to;
    }
    // erase returns the position of the merged span, so the combined range goes back where the old
    // ones stood and the order holds.
    ranges_.insert(ranges_.erase(from, to), range);
}

std::uint64_t RangeSet::covered() const {
    std::uint64_t total = 0;
    for (const ByteRange& r : ranges_) total += r.size();
    return total;
}

std::uint64_t RangeSet::prefix_end() const {
    return !ranges_.empty() && ranges_.front().first == 0 ? ranges_.front().end : 0;
}

std::vector<ByteRange> RangeSet::missing(std::uint64_t total) const {
    std::vector<ByteRange> gaps;
    std::uint64_t at = 0;
    for (const ByteRange& r : ranges_) {
        // A range may reach past total; the final comparison caps at to total.
        if (r.first >= total) break;
        if (r.first > at) gaps.push_back({at, r.first});
        at = std::max(at, r.end);
    }
    if (at < total) gaps.push_back({at, total});
    return gaps;
}

RangeSet RangeSet::below(std::uint64_t limit) const {
    RangeSet cut;
    for (const ByteRange& r : ranges_) {
        if (r.first >= limit) break;
        cut.ranges_.push_back({r.first, std::min(r.end, limit)});
    }
    return cut;
}

}  // namespace brenvik::drs

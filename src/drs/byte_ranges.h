#pragma once

#include <cstdint>
#include <vector>

namespace brenvik::drs {

// Bytes [first, end) of a file.
struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t end = 0;
    std::uint64_t size() const { return end - first; }
    bool operator==(const ByteRange&) const = default;
};

// The parts of a file that are complete: sorted, disjoint ranges that never touch, merged as
// ranges are added.
class RangeSet {
public:
    // Adds [first, end); an empty range changes nothing.
    void add(ByteRange range);

    const std::vector<ByteRange>& ranges() const { return ranges_; }
    bool empty() const { return ranges_.empty(); }
    // Bytes covered.
    std::uint64_t covered() const;
    // Where the complete beginning of the file ends: 0 unless a range starts at byte 0.
    std::uint64_t prefix_end() const;
    // The gaps in [0, total), in order.
    std::vector<ByteRange> missing(std::uint64_t total) const;
    // The same set cut to [0, limit).
    RangeSet below(std::uint64_t limit) const;

private:
    std::vector<ByteRange> ranges_;
};

}  // namespace brenvik::drs

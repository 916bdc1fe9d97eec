#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace brenvik::drs {

// A reply's "Content-Range: bytes <first>-<last>/<total or *>".
struct ContentRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::optional<std::uint64_t> total;  // absent for "*"
};

// Absent for any other text, and for a range that is backwards or reaches past its total.
std::optional<ContentRange> parse_content_range(std::string_view text);

}  // namespace brenvik::drs

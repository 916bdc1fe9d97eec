#include "portal/byte_range.h"

#include <algorithm>

namespace brenvik::portal {

ByteRange answer_range(const httplib::Ranges& ranges, std::uint64_t size) {
    // Several ranges would need a multipart reply, which no client of ours asks for; a server may
    // answer any Range with the whole file.
    if (ranges.size() != 1) return {};
    const auto [from, to] = ranges.front();
    if (from < 0 && to < 0) return {};
    const ByteRange none{ByteRange::Kind::unsatisfiable};
    if (from < 0) {  // a suffix: the last `to` bytes
        if (to == 0 || size == 0) return none;
        const auto suffix = static_cast<std::uint64_t>(to);
        return {ByteRange::Kind::part, suffix >= size ? 0 : size - suffix, size - 1};
    }
    const auto first = static_cast<std::uint64_t>(from);
    if (first >= size) return none;
    const std::uint64_t last = to < 0 ? size - 1 : std::min(static_cast<std::uint64_t>(to), size - 1);
    return {ByteRange::Kind::part, first, last};
}

ByteRange shifted(ByteRange range, std::int64_t shift, std::uint64_t size) {
    const std::int64_t wanted = static_cast<std::int64_t>(range.first) + shift;
    const std::uint64_t first = wanted < 0 ? 0 : std::min(static_cast<std::uint64_t>(wanted), size - 1);
    return {ByteRange::Kind::part, first, std::min(first + range.length() - 1, size - 1)};
}

}  // namespace brenvik::portal

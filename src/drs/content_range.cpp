/*
 * Parses a Content-Range value in the bytes unit into its first byte, last byte and optional
 * total, and rejects any other text.
 */
#include "drs/content_range.h"

#include <charconv>

namespace brenvik::drs {

namespace {

bool take_number(std::string_view& text, std::uint64_t& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars takes no sign or spaces here, so "-5" or " 5" fails, and so does a number too big
    // for 64 bits.
    if (error != std::errc() || end == text.data()) return false;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return true;
}

}  // namespace

std::optional<ContentRange> parse_content_range(std::string_view text) {
    constexpr std::string_view unit = "bytes ";
    if (!text.starts_with(unit)) return std::nullopt;
    text.remove_prefix(unit.size());
    ContentRange range;
    if (!take_number(text, range.first) || !text.starts_with('-')) return std::nullopt;
    text.remove_prefix(1);
    if (!take_number(text, range.last) || !text.starts_with('/') || range.last < range.first) return std::nullopt;
    text.remove_prefix(1);
    if (text == "*") return range;
    std::uint64_t total = 0;
    // Trailing text is rejected, and the last byte must fall below the total: "bytes 0-9/10"
    // passes, "bytes 0-10/10" does not.
    if (!take_number(text, total) || !text.empty() || range.last >= total) return std::nullopt;
    range.total = total;
    return range;
}

}  // namespace brenvik::drs

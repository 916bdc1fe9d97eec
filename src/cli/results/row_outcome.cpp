/*
 * Names row statuses and turns a RowOutcome into one line of space-separated text and back. The
 * status travels as its enum number, and the size as decimal or "-", then the md5 and an optional
 * error. The error is taken as the whole rest of the text, so it may hold spaces. Decoding looks
 * for the first three spaces and checks the status and size strictly, throwing
 * std::invalid_argument otherwise.
 */
#include "cli/results/row_outcome.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>

namespace brenvik::cli {

namespace {

// Indexed by the enum's value, so the order must stay that of RowStatus.
constexpr std::string_view names[] = {"fetched", "skipped", "failed", "mismatch", "interrupted", "not_started"};

RowStatus status_of(std::string_view text) {
    unsigned status = 0;
    const auto [at, failed] = std::from_chars(text.data(), text.data() + text.size(), status);
    // The whole text must be a number below the count of names. "9" is rejected because 9 >= 6.
    if (failed != std::errc() || at != text.data() + text.size() || status >= std::size(names)) {
        throw std::invalid_argument("not a row status");
    }
    return static_cast<RowStatus>(status);
}

std::optional<std::uint64_t> bytes_of(std::string_view text) {
    if (text == "-") return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Trailing characters are refused, so "12x" throws even though 12 was parsed.
    if (error != std::errc() || end != text.data() + text.size()) throw std::invalid_argument("not a size");
    return value;
}

}  // namespace

std::string_view status_name(RowStatus status) { return names[static_cast<std::size_t>(status)]; }

bool is_left(RowStatus status) { return status != RowStatus::fetched && status != RowStatus::skipped; }

// "<status number> <bytes or -> <md5>[ <error>]": the digest is hex, so spaces part the fields
// safely, and the error, the last of them, may hold any.
std::string encode(const RowOutcome& outcome) {
    return std::to_string(static_cast<unsigned>(outcome.status)) + " " +
           (outcome.bytes ? std::to_string(*outcome.bytes) : std::string("-")) + " " + outcome.md5 +
           (outcome.error.empty() ? "" : " " + outcome.error);
}

RowOutcome decode_row_outcome(std::string_view text) {
    const std::size_t first = text.find(' ');
    // Two spaces are required. "1 12" has only one, so second stays npos and the text is rejected.
    const std::size_t second = first == std::string_view::npos ? first : text.find(' ', first + 1);
    if (second == std::string_view::npos) throw std::invalid_argument("not a row outcome");
    // With no third space, the md5 runs to the end and there is no error. For "0 1024 abc", first
    // is 1, second is 6, third is 10, and md5 is "abc".
    const std::size_t third = std::min(text.find(' ', second + 1), text.size());
    RowOutcome outcome{status_of(text.substr(0, first)), bytes_of(text.substr(first + 1, second - first - 1)),
                       std::string(text.substr(second + 1, third - second - 1))};
    // An empty md5 with an error encodes as "2 -  boom". second is 3 and third is 4, which gives
    // an empty md5 and the error "boom".
    if (third < text.size()) outcome.error = std::string(text.substr(third + 1));
    return outcome;
}

}  // namespace brenvik::cli

/*
 * Names the row statuses and carries a row worker's note about its file. The note is kept in a
 * per-process slot that take_row_file_note empties, and it is encoded as "<status> <bytes or ->
 * <md5>" for the frame to the main process. decode_row_file_note reverses encode and refuses text
 * it can't parse.
 */
#include "cli/record/row_outcome.h"

#include <charconv>
#include <stdexcept>

namespace brenvik::cli {

namespace {

// Indexed by the enum's value, so this order must match RowStatus exactly.
constexpr std::string_view names[] = {"fetched", "skipped", "failed", "mismatch", "interrupted", "not_started"};

// One per worker process: the row worker and the loop that reports the row run in the same one.
std::optional<RowFileNote> current_note;

}  // namespace

std::string_view status_name(RowStatus status) { return names[static_cast<std::size_t>(status)]; }

bool is_left(RowStatus status) { return status != RowStatus::fetched && status != RowStatus::skipped; }

void note_row_file(RowFileNote note) { current_note = std::move(note); }

std::optional<RowFileNote> take_row_file_note() {
    std::optional<RowFileNote> note = std::move(current_note);
    // A moved-from optional stays engaged, so without the reset the same note would be taken again
    // for the next row.
    current_note.reset();
    return note;
}

// "<status number> <bytes or -> <md5>": the digest is hex, so spaces part the fields safely.
std::string encode(const RowFileNote& note) {
    return std::to_string(static_cast<unsigned>(note.status)) + " " +
           (note.bytes ? std::to_string(*note.bytes) : std::string("-")) + " " + note.md5;
}

RowFileNote decode_row_file_note(std::string_view text) {
    const std::size_t first = text.find(' ');
    const std::size_t second = first == std::string_view::npos ? first : text.find(' ', first + 1);
    // At least two spaces are needed: "1 12" has one and is refused.
    if (second == std::string_view::npos) throw std::invalid_argument("not a row file note");
    unsigned status = 0;
    const std::string_view status_text = text.substr(0, first);
    const auto [at, failed] = std::from_chars(status_text.data(), status_text.data() + status_text.size(), status);
    // The whole field must be digits and below the count of names (6), so "9 1 x" and "a 1 x" are
    // refused.
    if (failed != std::errc() || at != status_text.data() + status_text.size() || status >= std::size(names)) {
        throw std::invalid_argument("not a row status");
    }
    // Everything after the second space is the md5, even when empty; "3 - ab" gives mismatch, no
    // size and "ab".
    RowFileNote note{static_cast<RowStatus>(status), std::nullopt, std::string(text.substr(second + 1))};
    const std::string_view bytes = text.substr(first + 1, second - first - 1);
    if (bytes != "-") {
        std::uint64_t value = 0;
        const auto [end, error] = std::from_chars(bytes.data(), bytes.data() + bytes.size(), value);
        if (error != std::errc() || end != bytes.data() + bytes.size()) throw std::invalid_argument("not a size");
        note.bytes = value;
    }
    return note;
}

}  // namespace brenvik::cli

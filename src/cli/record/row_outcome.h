#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brenvik::cli {

// How a row of the run ended, as the results file names it.
enum class RowStatus : std::uint8_t { fetched, skipped, failed, mismatch, interrupted, not_started };

// "fetched", "skipped", "failed", "mismatch", "interrupted" or "not_started".
std::string_view status_name(RowStatus status);

// Whether a rerun still has the row to do: every status but fetched and skipped.
bool is_left(RowStatus status);

// What a row worker found out about the row's file, beside the report it prints.
struct RowFileNote {
    RowStatus status = RowStatus::fetched;  // fetched, skipped or mismatch
    std::optional<std::uint64_t> bytes{};   // the file's size on disk, when known
    std::string md5{};                      // the digest of the file on disk, when one was computed
};

// A row's line of the results file.
struct RowResult {
    RowStatus status = RowStatus::not_started;
    std::optional<std::uint64_t> bytes{};
    std::string md5{};
    std::uint32_t attempts = 0;
    double seconds = 0;  // from the row's first start to its end
    std::string error{};
};

// Called by a row worker once it knows what became of the file (before a mismatch throws). The
// worker process sends the last note of a row to the main process with the row's end.
void note_row_file(RowFileNote note);

// The note of the row under way, and forgetting it before the next row starts.
std::optional<RowFileNote> take_row_file_note();

// The note as a frame's text, and back. decode throws std::invalid_argument for text that is not one.
std::string encode(const RowFileNote& note);
RowFileNote decode_row_file_note(std::string_view text);

}  // namespace brenvik::cli

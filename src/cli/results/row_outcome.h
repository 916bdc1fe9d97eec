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

// What a row worker hands back, beside the report it prints: how the row ended and what became of
// its file.
struct RowOutcome {
    RowStatus status = RowStatus::fetched;  // fetched, skipped, mismatch, or failed (the worker threw)
    std::optional<std::uint64_t> bytes{};   // the file's size on disk, when known
    std::string md5{};                      // the digest of the file on disk, when one was computed
    std::string error{};                    // failed or mismatch: the failure line after the row's name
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

// The outcome as a frame's text, and back. decode throws std::invalid_argument for text that is not one.
std::string encode(const RowOutcome& outcome);
RowOutcome decode_row_outcome(std::string_view text);

}  // namespace brenvik::cli

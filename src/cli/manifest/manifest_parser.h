#pragma once

#include "cli/manifest/manifest.h"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brenvik::cli {

// Parses manifest text as parse_manifest describes, fed in pieces of any size as they arrive. It
// holds the table and the row being read, and never more of one line than about max_line_bytes:
// the rest of an over-long line is only scanned for its end.
class ManifestParser {
public:
    explicit ManifestParser(std::string path);

    // A data row as it ends: its cells (never more than the header's), the line it starts on, how
    // many cells the line held, and the first limit it broke (empty if none).
    struct Row {
        std::vector<std::string> cells;
        std::size_t line = 0;
        std::size_t cell_count = 0;
        std::string error;
    };
    // Hands each data row to `take` instead of keeping it, so a table of any length is read in
    // the memory of one row; finish() then gives the header alone.
    void hand_rows_to(std::function<void(Row&&)> take) { take_ = std::move(take); }

    // The header's cells once its line has ended; empty before.
    const std::vector<std::string>& columns() const { return manifest_.columns; }

    // Throws ManifestError for a header that breaks a limit, as soon as it is seen.
    void feed(std::string_view piece);

    // The table, once the last piece was fed. Throws ManifestError for an unterminated quoted cell.
    Manifest finish();

private:
    enum class State { cell_start, plain, quoted, after_quote };

    void take(std::string_view text);
    std::size_t take_plain(std::string_view text);
    std::size_t take_quoted(std::string_view text);
    void begin_row();
    void next_cell();
    void end_row();
    void append(std::string_view text);
    void count(std::size_t bytes);
    void broke(const std::string& limit);

    Manifest manifest_;
    std::string start_;  // the first bytes of the text while they may still be a byte-order mark
    bool started_ = false;
    bool have_header_ = false;

    // The row being read.
    State state_ = State::cell_start;
    bool in_row_ = false;
    std::vector<std::string> cells_;
    std::size_t cell_ = 0;     // index of the cell being read; stored only while cells_ has its slot
    bool blank_ = true;        // nothing but spaces, tabs and CRs so far
    bool pending_cr_ = false;  // a CR that is the cell's unless a line end follows
    bool line_full_ = false;   // past max_line_bytes: nothing more is stored
    std::size_t bytes_ = 0;    // of the row so far, without its line end
    std::size_t row_line_ = 1;
    std::size_t quote_line_ = 1;  // where the open quoted cell began
    std::string error_;           // the first limit the row broke

    std::size_t line_ = 1;  // the line being read
    std::function<void(Row&&)> take_;
};

}  // namespace brenvik::cli

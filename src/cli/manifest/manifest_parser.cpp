/*
 * Turns tab-separated manifest text, fed in pieces, into a header and data rows through a
 * four-state machine. take() hands plain runs to take_plain() and quoted runs to take_quoted(),
 * and both store bytes through append() and measure them through count(). begin_row() and
 * end_row() bracket each line, and every per-row value lives in a member, so a cell, a quote, a
 * doubled quote or a CRLF may be split at any byte between feed() calls. broke() keeps a row's
 * first limit error, which is thrown at once for the header and carried with a data row.
 */
#include "cli/manifest/manifest_parser.h"

#include "os/console.h"

#include <algorithm>
#include <utility>

namespace brenvik::cli {

namespace {

// The UTF-8 byte-order mark, which is dropped when the text opens with it.
constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

const std::string cell_limit =
    " holds more than " + std::to_string(max_cell_bytes) + " bytes, the most a manifest cell may hold";
const std::string line_limit =
    "the line holds more than " + std::to_string(max_line_bytes) + " bytes, the most a manifest line may hold";
const std::string column_limit =
    "the header names more than " + std::to_string(max_columns) + " columns, the most a manifest may have";

}  // namespace

ManifestParser::ManifestParser(std::string path) { manifest_.path = std::move(path); }

void ManifestParser::feed(std::string_view piece) {
    if (!started_) {
        // The mark may come split over pieces: hold the first bytes until they tell.
        const std::size_t wanted = std::min(piece.size(), byte_order_mark.size() - start_.size());
        start_.append(piece.substr(0, wanted));
        piece.remove_prefix(wanted);
        // The held bytes are still a strict prefix of the mark, so keep waiting; an empty piece
        // also returns here, since every string starts with the empty one.
        if (start_.size() < byte_order_mark.size() && byte_order_mark.starts_with(start_)) return;
        started_ = true;
        const std::string start = std::exchange(start_, {});
        // Held bytes that aren't the mark are parsed first: from the piece "A\tB\n", the held
        // "A\tB" goes to take() before the remaining "\n".
        if (start != byte_order_mark) take(start);
    }
    take(piece);
}

Manifest ManifestParser::finish() {
    // Text that ended while it could still be the mark, such as its first byte alone, is parsed as
    // content.
    if (!started_) {
        started_ = true;
        take(std::exchange(start_, {}));
    }
    // The message names quote_line_, the line the open cell began on, not the last line read.
    if (state_ == State::quoted) {
        throw ManifestError(os::console::cut(manifest_.path) + ":" + std::to_string(quote_line_) +
                            ": unterminated quoted cell");
    }
    if (in_row_) end_row();
    return std::move(manifest_);
}

void ManifestParser::take(std::string_view text) {
    while (!text.empty()) {
        if (!in_row_) begin_row();
        std::size_t used = 0;
        switch (state_) {
        case State::cell_start:
            if (text.front() == '"') {
                state_ = State::quoted;
                quote_line_ = line_;
                // Even "" makes the row non-blank, so a line holding only "" is a row with one
                // empty cell.
                blank_ = false;
                count(1);
                used = 1;
            } else {
                state_ = State::plain;
            }
            break;
        case State::plain: used = take_plain(text); break;
        case State::quoted: used = take_quoted(text); break;
        case State::after_quote:
            if (text.front() == '"') {  // a quote written as two
                append("\"");
                count(1);
                state_ = State::quoted;
                used = 1;
            } else {
                state_ = State::plain;  // text after the closing quote is kept
            }
            break;
        }
        text.remove_prefix(used);
        // A header can't be skipped like a row: stop at once rather than scan the rest of its line.
        if (!have_header_ && !error_.empty() && !blank_) throw ManifestError(error_);
    }
}

// Up to the next tab, CR or line end. A CR is the cell's unless the line end follows it.
std::size_t ManifestParser::take_plain(std::string_view text) {
    std::size_t n = 0;
    while (n < text.size() && text[n] != '\t' && text[n] != '\n' && text[n] != '\r') ++n;
    if (n > 0) {
        if (pending_cr_) append("\r");
        pending_cr_ = false;
        if (blank_ && text.substr(0, n).find_first_not_of(' ') != std::string_view::npos) blank_ = false;
        append(text.substr(0, n));
        count(n);
    }
    if (n == text.size()) return n;
    switch (text[n]) {
    case '\r':
        // Two CRs in a row mean the first can't begin a CRLF, so it is kept: "2\r\r\n" gives the
        // cell "2\r".
        if (pending_cr_) append("\r");
        pending_cr_ = true;
        count(1);
        break;
    case '\t':
        if (pending_cr_) append("\r");
        pending_cr_ = false;
        count(1);
        next_cell();
        break;
    default:  // the line end
        // The held CR of a CRLF is dropped, and the LF is not counted in bytes_.
        pending_cr_ = false;
        end_row();
        ++line_;
        break;
    }
    return n + 1;
}

std::size_t ManifestParser::take_quoted(std::string_view text) {
    const std::size_t quote = text.find('"');
    const std::string_view part = text.substr(0, quote);
    // Line ends inside quotes still advance line_, so later rows keep their true line numbers.
    line_ += static_cast<std::size_t>(std::count(part.begin(), part.end(), '\n'));
    append(part);
    count(part.size());
    if (quote == std::string_view::npos) return text.size();
    count(1);
    state_ = State::after_quote;
    return quote + 1;
}

void ManifestParser::begin_row() {
    in_row_ = true;
    state_ = State::cell_start;
    cells_ = {};
    // Each row holds at most the header's width: reserving it spares the regrowth.
    if (have_header_) cells_.reserve(manifest_.columns.size());
    cells_.emplace_back();
    cell_ = 0;
    blank_ = true;
    pending_cr_ = false;
    line_full_ = false;
    bytes_ = 0;
    row_line_ = line_;
    error_.clear();
}

void ManifestParser::next_cell() {
    state_ = State::cell_start;
    ++cell_;
    // The header's cell index reaching max_columns means it has one column more than allowed.
    if (!have_header_ && cell_ >= max_columns) broke(column_limit);
    // Cells beyond the header's width are dropped, and so is all after a full line.
    const std::size_t width = have_header_ ? manifest_.columns.size() : max_columns;
    // cells_.size() == cell_ holds only while no cell has gone unstored, so once one cell is
    // dropped, every later cell on the line is dropped too.
    if (cell_ < width && !line_full_ && cells_.size() == cell_) cells_.emplace_back();
}

void ManifestParser::end_row() {
    in_row_ = false;
    // A line of only spaces, tabs and CRs is skipped, together with any limit error it broke.
    if (blank_) return;
    if (!have_header_) {
        if (!error_.empty()) throw ManifestError(error_);
        manifest_.columns = std::move(cells_);
        have_header_ = true;
        return;
    }
    if (take_) {
        // cell_count is cell_ + 1, which counts every cell on the line, including those dropped
        // past the width.
        take_(Row{std::move(cells_), row_line_, cell_ + 1, std::move(error_)});
        return;
    }
    // Before the push, rows.size() is the index this row is about to get.
    if (!error_.empty()) manifest_.broken.push_back(BrokenRow{manifest_.rows.size(), std::move(error_)});
    manifest_.row_lines.push_back(row_line_);
    manifest_.rows.push_back(std::move(cells_));
}

void ManifestParser::append(std::string_view text) {
    // A cell without a slot is scanned but never stored.
    if (line_full_ || cells_.size() != cell_ + 1) return;
    std::string& cell = cells_.back();
    if (cell.size() + text.size() > max_cell_bytes) {
        // Keeps only what fits, so the cell ends at exactly max_cell_bytes; any later text for the
        // same cell adds nothing.
        cell.append(text.substr(0, max_cell_bytes - cell.size()));
        broke((have_header_ ? "the cell in column '" + os::console::cut(manifest_.columns[cell_]) + "'"
                            : "a header cell") +
              cell_limit);
        return;
    }
    cell.append(text);
}

void ManifestParser::count(std::size_t bytes) {
    bytes_ += bytes;
    // Bytes are counted after they are stored, and line_full_ makes the error fire only once per
    // row.
    if (bytes_ > max_line_bytes && !line_full_) {
        line_full_ = true;
        broke(line_limit);
    }
}

void ManifestParser::broke(const std::string& limit) {
    if (error_.empty()) error_ = os::console::cut(manifest_.path) + ":" + std::to_string(row_line_) + ": " + limit;
}

}  // namespace brenvik::cli

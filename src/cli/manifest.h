#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace brenvik::cli {

// A manifest that can't be read, is malformed, or lacks a column. The message names the file.
class ManifestError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A tab-separated manifest: a header line naming the columns, then one row per file.
struct Manifest {
    std::string path;                            // as given, for messages
    std::vector<std::string> columns;            // header names; empty when the file has no header
    std::vector<std::vector<std::string>> rows;  // cells as text; never longer than the header
    std::vector<std::size_t> row_lines;          // 1-based line where each row starts

    // Index of the first column called exactly `name`. Throws ManifestError
    // "<path>: no column '<name>' (columns: a, b, c)".
    std::size_t column(const std::string& name) const;

    // The cell, or the empty text for a cell missing at the end of a short line.
    const std::string& cell(std::size_t row, std::size_t column) const;
};

// Reads and parses the whole file. Throws ManifestError "<path>: can't read the manifest: <system
// error>" when it can't be read, and as parse_manifest for malformed text.
Manifest read_manifest(const std::string& path);

// Parses manifest text. Lines end with LF or CRLF; a UTF-8 byte-order mark at the start is ignored;
// the first non-blank line is the header and later blank lines (nothing but spaces, tabs and CR)
// are skipped. A cell that starts with a double quote runs to the matching quote, may hold tabs,
// CR and LF, and writes a quote as two; any text after the closing quote is kept. A quote inside an
// unquoted cell is an ordinary character. Cells beyond the header's width are dropped. Throws
// ManifestError "<path>:<line>: unterminated quoted cell" naming the line where the cell began.
Manifest parse_manifest(std::string_view text, const std::string& path);

}  // namespace brenvik::cli

#pragma once

#include "os/fd.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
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

// The most a manifest may hold, far above any real identifier, name, path or table: the bytes of a
// cell, the bytes of a line (a row's text up to its line end, line ends inside quotes included),
// and the columns of the header. They bound the memory a hostile manifest can take per row.
constexpr std::size_t max_cell_bytes = 64 * 1024;
constexpr std::size_t max_line_bytes = 1024 * 1024;
constexpr std::size_t max_columns = 1024;

// A row that broke a limit. It is not to be run; its cells hold what fitted (an over-long cell
// its first max_cell_bytes, nothing after max_line_bytes).
struct BrokenRow {
    std::size_t row;    // index into Manifest::rows
    std::string error;  // "<path>:<line>: a cell holds more than 65536 bytes, ..."
};

// The bytes a manifest was read from, to be read again for the rows a limit cut: the file itself,
// kept open (so a file put in its place meanwhile changes nothing), or a copy of what a pipe gave.
// `size` and `changed` (the inode's change time, which no one can set back) as the read began
// tell a file written over in place since, during the read too.
struct ManifestSource {
    os::Fd fd;
    std::uint64_t size = 0;
    timespec changed{};
};

// A tab-separated manifest: a header line naming the columns, then one row per file.
struct Manifest {
    std::string path;                            // as given, for messages
    std::vector<std::string> columns;            // header names; empty when the file has no header
    std::vector<std::vector<std::string>> rows;  // cells as text; never longer than the header
    std::vector<std::size_t> row_lines;          // 1-based line where each row starts
    std::vector<BrokenRow> broken;               // in row order
    std::shared_ptr<const ManifestSource> source;  // read_manifest's; none for parsed text

    // Index of the first column called exactly `name`. Throws ManifestError
    // "<path>: no column '<name>' (columns: a, b, c)", each value cut as os::console::cut does.
    std::size_t column(const std::string& name) const;

    // The cell, or the empty text for a cell missing at the end of a short line.
    const std::string& cell(std::size_t row, std::size_t column) const;
};

// Reads and parses the file, in pieces: an over-long line is never held whole; its source is
// kept (a pipe's bytes in an unnamed temporary file). Throws
// ManifestError "<path>: can't read the manifest: <system error>" when it can't be read, and as
// parse_manifest for malformed text.
Manifest read_manifest(const std::string& path);

// Parses manifest text. Lines end with LF or CRLF; a UTF-8 byte-order mark at the start is ignored;
// the first non-blank line is the header and later blank lines (nothing but spaces, tabs and CR)
// are skipped. A cell that starts with a double quote runs to the matching quote, may hold tabs,
// CR and LF, and writes a quote as two; any text after the closing quote is kept. A quote inside an
// unquoted cell is an ordinary character. Cells beyond the header's width are dropped. A row that
// breaks a limit above is listed in `broken`, naming its line; a blank line is skipped whatever its
// length. Throws ManifestError "<path>:<line>: unterminated quoted cell" naming the line where the
// cell began, and "<path>:<line>: <limit>" for a header that breaks a limit.
Manifest parse_manifest(std::string_view text, const std::string& path);

}  // namespace brenvik::cli

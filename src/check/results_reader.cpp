/*
 * Reads a results file as a tab-separated table through cli::ManifestParser. It hands each data
 * line to a callback as a ResultsLine. The header is checked against results_columns() on the
 * first row or, for a file with no rows, at finish. Parser errors are rethrown as ResultsError.
 * read_results opens the file and pushes it through a ResultsReader in fixed-size pieces.
 */
#include "check/results_reader.h"

#include "cli/manifest/manifest.h"
#include "cli/manifest/manifest_parser.h"
#include "cli/results/results_file.h"
#include "os/console.h"
#include "os/fd.h"
#include "os/file_io.h"

#include <cerrno>
#include <fcntl.h>
#include <system_error>

namespace brenvik::check {

namespace {

// Joins cells with ", " and shortens the text with console::cut for display.
std::string listed(const std::vector<std::string>& cells) {
    std::string text;
    for (const std::string& cell : cells) text += (text.empty() ? "" : ", ") + cell;
    return os::console::cut(text);
}

}  // namespace

// path_ is declared before parser_, so it is set when the parser is built from it.
ResultsReader::ResultsReader(std::string path, std::function<void(ResultsLine&&)> take)
    : path_(std::move(path)), take_(std::move(take)), parser_(std::make_unique<cli::ManifestParser>(path_)) {
    parser_->hand_rows_to([this](cli::ManifestParser::Row&& row) {
        // The header is checked lazily, on the first row, since the columns are known only once
        // the parser has read the header.
        if (!header_checked_) check_header(parser_->columns());
        header_checked_ = true;
        // A row handed on during finish() is the last one and ended without a line end, so whole
        // is false.
        take_(ResultsLine{row.line, std::move(row.cells), row.cell_count, !finishing_, std::move(row.error)});
    });
}

ResultsReader::~ResultsReader() = default;

void ResultsReader::check_header(const std::vector<std::string>& columns) const {
    if (columns == cli::results_columns()) return;
    const std::string where = os::console::cut(path_) + ":1: ";
    // An empty column list means the file had no header line at all.
    if (columns.empty()) throw ResultsError(where + "no header line: not a results file of brenvik-cli");
    throw ResultsError(where + "the header is not a results file's (" + listed(columns) + "; expected " +
                       listed(cli::results_columns()) + "): none of its lines are counted");
}

void ResultsReader::feed(std::string_view piece) {
    try {
        parser_->feed(piece);
    } catch (const cli::ManifestError& e) {
        throw ResultsError(e.what());  // a header over a limit: no results file's
    }
}

void ResultsReader::finish() {
    // Set first so rows the parser gives up during finish are marked as not whole.
    finishing_ = true;
    cli::Manifest table;
    try {
        table = parser_->finish();
    } catch (const cli::ManifestError& e) {
        throw ResultsError(std::string(e.what()) + ": the file ends inside it, cut in the middle of a line");
    }
    // Reached for a file with a header but no data lines.
    if (!header_checked_) check_header(table.columns);
}

void read_results(const std::string& path, const std::function<void(ResultsLine&&)>& take) {
    const auto fail = [&path](int error) {
        return ResultsError(os::console::cut(path) +
                            ": can't read the results file: " + std::system_category().message(error));
    };
    const os::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw fail(errno);
    ResultsReader reader(path, take);
    // The buffer size bounds memory whatever the file's size.
    std::vector<char> buffer(256 * 1024);
    try {
        os::read_pieces(fd.get(), buffer, [&reader](std::string_view piece) { reader.feed(piece); });
    } catch (const os::ReadError& e) {
        // A read error gives the same message as an open error, with its own errno.
        throw fail(e.code().value());
    }
    reader.finish();
}

}  // namespace brenvik::check

#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace brenvik::cli {
class ManifestParser;
}

namespace brenvik::check {

// A results file that can't be read on, named with its line: "<path>:<line>: <what>".
class ResultsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One data line of a results file, its cells as brenvik-cli wrote them (quoting undone).
struct ResultsLine {
    std::size_t line = 0;            // where it starts, from 1
    std::vector<std::string> cells;  // never more than the header's
    std::size_t cell_count = 0;      // as the line held them
    bool whole = true;               // false: the file ends inside it, without a line end
    std::string error;               // a limit the line broke, "<path>:<line>: ..."; empty if none
};

// Reads a results file as the manifest reader reads a manifest (it is one tab-separated table),
// fed in pieces, handing each line on as it ends: one line is held at a time, whatever the size.
// The header must be brenvik-cli's own, checked before any line is handed on.
class ResultsReader {
public:
    ResultsReader(std::string path, std::function<void(ResultsLine&&)> take);
    ~ResultsReader();
    ResultsReader(const ResultsReader&) = delete;
    ResultsReader& operator=(const ResultsReader&) = delete;

    // Throw ResultsError for a wrong or missing header, and for a file that ends inside a quoted
    // cell (the lines before it were handed on).
    void feed(std::string_view piece);
    void finish();

private:
    void check_header(const std::vector<std::string>& columns) const;

    std::string path_;
    std::function<void(ResultsLine&&)> take_;
    std::unique_ptr<cli::ManifestParser> parser_;
    bool finishing_ = false;
    bool header_checked_ = false;
};

// The file at `path` through a ResultsReader. Throws ResultsError also when it can't be read.
void read_results(const std::string& path, const std::function<void(ResultsLine&&)>& take);

}  // namespace brenvik::check

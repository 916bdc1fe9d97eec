#pragma once

#include "cli/manifest/row_job.h"
#include "cli/record/row_outcome.h"
#include "os/fd.h"

#include <string>

namespace brenvik::cli {

// The run's results file, written in place: the header at once, then one line per row as it ends,
// each line in one write so that a run killed at any moment leaves whole lines only. Columns:
// status, identifier, file_name, path, bytes, md5, attempts, seconds, error; cells quoted as
// tsv_line does.
class ResultsFile {
public:
    // Creates or empties the file and writes the header. Throws std::runtime_error
    // "--results: '<path>' can't be written: <reason>".
    explicit ResultsFile(std::string path);

    // Throws as the constructor when the line can't be written.
    void write(const RowJob& job, const RowResult& result);

private:
    void put(const std::string& line);

    std::string path_;
    os::Fd fd_;
};

}  // namespace brenvik::cli

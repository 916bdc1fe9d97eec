#pragma once

#include "cli/manifest/row_job.h"
#include "cli/results/row_outcome.h"
#include "os/fd.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace brenvik::cli {

// The run's results file, written in place: the header once the run starts, then one line per row
// as it ends, each line in one write so that a run killed at any moment leaves whole lines only.
// Columns: status, identifier, file_name, path, bytes, md5, attempts, seconds, error, position (the
// row's in the whole manifest, data rows counted from 1, as --shard counts them); cells quoted as
// tsv_line does.
// The header's cells, in order.
const std::vector<std::string>& results_columns();

class ResultsFile {
public:
    // Checks that the file can be written, leaving it as it is: the last run's results stay until
    // this run starts. Throws std::runtime_error "--results: '<path>' can't be written: <reason>".
    explicit ResultsFile(std::string path);

    // Creates or empties the file and writes the header. Throws as the constructor.
    void start();

    // Throws as the constructor when the line can't be written; a line written in part is taken
    // back where the file allows it.
    void write(const RowJob& job, const RowResult& result, std::size_t position);

private:
    void put(const std::string& line);

    std::string path_;
    os::Fd fd_;
    std::uint64_t whole_ = 0;  // bytes of whole lines in the file
};

}  // namespace brenvik::cli

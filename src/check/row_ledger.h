#pragma once

#include "check/results_reader.h"
#include "cli/manifest/manifest.h"
#include "cli/results/row_outcome.h"
#include "cli/rows/download_type.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brenvik::check {

// What the results files of any runs say of each row of one manifest, merged: a row's last line
// wins, the files in the order they are read, the lines in file order. A line counts only when it
// is whole, well formed, and names the row as the manifest has it (identifier, file name and
// path); every other line, and every file that can't be read or has no results file's header, is
// a problem, named with its file and line. A second line of one row in one file is a problem too,
// though it still counts in its order. Memory: one entry per manifest row and per problem kept.
class RowLedger {
public:
    // The manifest's identity columns as `type` names them; throws cli::ManifestError as
    // build_jobs does for a missing one.
    RowLedger(const cli::Manifest& manifest, const cli::DownloadType& type);

    // Reads the next results file. A file that can't be read, or with a wrong header, is one
    // problem and no line of it counts.
    void read(const std::string& path);

    // The same for text, as read() does with a file's bytes.
    void read_text(const std::string& path, std::string_view text);

    // Per manifest row: its status by the last line that counts, none when no line counts.
    const std::vector<std::optional<cli::RowStatus>>& statuses() const { return statuses_; }

    // The first problems met, "<path>:<line>: <what>", and how many there are in all.
    static constexpr std::size_t problems_kept = 50;
    const std::vector<std::string>& problems() const { return problems_; }
    std::size_t problem_count() const { return problem_count_; }

private:
    void begin(const std::string& path);
    void take(const ResultsLine& line);
    std::optional<std::size_t> row_of(const ResultsLine& line, const std::string& where);
    bool is_row(std::size_t row, const std::string& identifier, const std::string& name, const std::string& path) const;
    bool md5_fits(std::size_t row, const ResultsLine& line) const;
    bool all_alike(const std::vector<std::size_t>& rows) const;
    void problem(std::string message);

    const cli::Manifest& manifest_;
    std::size_t id_, name_, path_, md5_;                              // the columns
    std::vector<std::pair<std::size_t, std::uint32_t>> by_identity_;  // (hash, row), sorted
    std::vector<std::optional<cli::RowStatus>> statuses_;
    std::vector<std::uint32_t> seen_in_;  // per row: the number of the last file with a line of it
    std::uint32_t file_ = 0;
    std::string file_path_;
    std::vector<std::string> problems_;
    std::size_t problem_count_ = 0;
};

}  // namespace brenvik::check

/*
 * Works out each manifest row's last status from any number of results files. The constructor
 * finds the manifest's columns and indexes every row by a hash of identifier, file name and path.
 * read or read_text starts a new file number, then each line goes through take. take checks the
 * line's shape and status and asks row_of which row it is: the row at its position if that fits,
 * else the one row matching its identity. Problems are counted, a limited number are kept, and a
 * later line of a row replaces an earlier one.
 */
#include "check/row_ledger.h"

#include "cli/results/results_file.h"
#include "drs/object_address.h"
#include "os/console.h"

#include <algorithm>
#include <charconv>
#include <functional>

namespace brenvik::check {

namespace {

using cli::RowStatus;

// The columns of a results line, as results_columns() has them.
enum Cell : std::size_t { status_cell, identifier_cell, name_cell, path_cell, md5_cell = 5, position_cell = 9 };

constexpr RowStatus all_statuses[] = {RowStatus::fetched,  RowStatus::skipped,     RowStatus::failed,
                                      RowStatus::mismatch, RowStatus::interrupted, RowStatus::not_started};

std::optional<RowStatus> status_of(const std::string& name) {
    for (const RowStatus status : all_statuses)
        if (cli::status_name(status) == name) return status;
    return std::nullopt;
}

// Decimal digits alone, from 1.
std::optional<std::size_t> position_of(const std::string& text) {
    std::size_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
    return value;
}

// A manifest row's identifier as brenvik-cli writes it in its results file: a drs:// one without its
// user-info or query.
std::string as_in_results(const std::string& identifier) { return drs::shown_identifier(identifier); }

// NUL bytes between the parts keep ("ab", "c") and ("a", "bc") apart. Equal hashes are still
// checked cell by cell by row_of.
std::size_t identity_hash(const std::string& identifier, const std::string& name, const std::string& path) {
    std::string key = identifier;
    key.append(1, '\0').append(name).append(1, '\0').append(path);
    return std::hash<std::string>{}(key);
}

std::string shown(const std::string& name, const std::string& identifier) {
    return "'" + os::console::cut(name) + "' (" + os::console::cut(identifier) + ")";
}

}  // namespace

RowLedger::RowLedger(const cli::Manifest& manifest, const cli::DownloadType& type)
    : manifest_(manifest), statuses_(manifest.rows.size()), seen_in_(manifest.rows.size(), 0) {
    try {
        id_ = manifest.column(type.id_column);
        name_ = manifest.column(type.file_name_column);
        path_ = manifest.column(type.path_column);
        md5_ = manifest.column(type.checksum_column);
    } catch (const cli::ManifestError& e) {
        // Adds which columns a manifest of this type needs to the missing-column error.
        throw cli::ManifestError(std::string(e.what()) + "; a " + type.name + " manifest needs the columns " +
                                 type.id_column + ", " + type.file_name_column + ", " + type.path_column + " and " +
                                 type.checksum_column);
    }
    by_identity_.reserve(manifest.rows.size());
    for (std::size_t row = 0; row < manifest.rows.size(); ++row) {
        by_identity_.emplace_back(
            identity_hash(as_in_results(manifest.cell(row, id_)), manifest.cell(row, name_), manifest.cell(row, path_)),
            static_cast<std::uint32_t>(row));
    }
    // Sorted by hash, then row, for the binary search in row_of.
    std::sort(by_identity_.begin(), by_identity_.end());
}

void RowLedger::begin(const std::string& path) {
    // Each file gets a new number, which seen_in_ compares against to find a second line of a row
    // in one file.
    ++file_;
    file_path_ = path;
}

void RowLedger::read(const std::string& path) {
    begin(path);
    try {
        read_results(path, [this](ResultsLine&& line) { take(line); });
    } catch (const ResultsError& e) {
        // An unreadable or broken file becomes one problem, and reading goes on with the next
        // file. Lines handed on before the error stay counted.
        problem(e.what());
    }
}

// Like read, for text already in memory.
void RowLedger::read_text(const std::string& path, std::string_view text) {
    begin(path);
    try {
        ResultsReader reader(path, [this](ResultsLine&& line) { take(line); });
        reader.feed(text);
        reader.finish();
    } catch (const ResultsError& e) {
        problem(e.what());
    }
}

bool RowLedger::is_row(std::size_t row, const std::string& identifier, const std::string& name,
                       const std::string& path) const {
    return as_in_results(manifest_.cell(row, id_)) == identifier && manifest_.cell(row, name_) == name &&
           manifest_.cell(row, path_) == path;
}

// The row at the line's position when it is that row; else the one row of the manifest with its
// identifier, file name and path: a rerun of a failed manifest counts positions in that file.
std::optional<std::size_t> RowLedger::row_of(const ResultsLine& line, const std::string& where) {
    const std::string& identifier = line.cells[identifier_cell];
    const std::string& name = line.cells[name_cell];
    const std::string& path = line.cells[path_cell];
    const std::optional<std::size_t> position = position_of(line.cells[position_cell]);
    if (!position) {
        problem(where + "the position '" + os::console::cut(line.cells[position_cell]) +
                "' is not a whole number from 1 (not counted)");
        return std::nullopt;
    }
    const std::size_t rows = manifest_.rows.size();
    if (*position > rows) {
        problem(where + "position " + std::to_string(*position) + " is past the manifest's " + std::to_string(rows) +
                " rows: a results file of another manifest? (not counted)");
        return std::nullopt;
    }
    const auto fits = [&](std::size_t row) { return is_row(row, identifier, name, path) && md5_fits(row, line); };
    // The row at the position wins when it fits and this file has not named it yet. That spreads
    // lines over rows repeated in the manifest.
    const std::size_t at_position = *position - 1;
    if (fits(at_position) && seen_in_[at_position] != file_) return at_position;
    const std::size_t hash = identity_hash(identifier, name, path);
    std::vector<std::size_t> found;
    // Pairing the hash with row 0 finds the first entry with that hash.
    const auto first =
        std::lower_bound(by_identity_.begin(), by_identity_.end(), std::make_pair(hash, std::uint32_t{0}));
    for (auto at = first; at != by_identity_.end() && at->first == hash; ++at)
        if (fits(at->second)) found.push_back(at->second);
    std::sort(found.begin(), found.end());
    if (found.size() == 1) return found.front();
    // Rows the same in every cell are one work twice: the first this file gave no line yet.
    if (found.size() > 1 && all_alike(found)) {
        for (const std::size_t r : found)
            if (seen_in_[r] != file_) return r;
    }
    // The position fits but was named already in this file; take reports the second line.
    if (fits(at_position)) return at_position;  // a second line of that row: named by take()
    const std::size_t row = *position - 1;
    std::string rows_found;
    for (const std::size_t r : found) rows_found += (rows_found.empty() ? "" : ", ") + std::to_string(r + 1);
    // Position 3 with a line matching rows 5 and 8, which differ elsewhere, ends in "but rows 5,
    // 8: which one is not known".
    problem(where + shown(name, identifier) + " is not row " + std::to_string(*position) + " of the manifest, " +
            shown(manifest_.cell(row, name_), as_in_results(manifest_.cell(row, id_))) +
            (found.empty() ? ", nor any other (the same identifier, file name and path): a results file of another "
                             "manifest? (not counted)"
                           : ", but rows " + rows_found + ": which one is not known (not counted)"));
    return std::nullopt;
}

// A line's MD5, where it and the row's both have one, must be what its status says of them: the
// same for a file fetched or skipped, another for a mismatch.
bool RowLedger::md5_fits(std::size_t row, const ResultsLine& line) const {
    const std::string& cell = manifest_.cell(row, md5_);
    const std::string& md5 = line.cells[md5_cell];
    if (cell.empty() || md5.empty()) return true;
    const std::optional<RowStatus> status = status_of(line.cells[status_cell]);
    // A status that names none of the three leaves the MD5 unchecked.
    if (status == RowStatus::mismatch) return md5 != cell;
    if (status == RowStatus::fetched || status == RowStatus::skipped) return md5 == cell;
    return true;
}

bool RowLedger::all_alike(const std::vector<std::size_t>& rows) const {
    // Whole rows are compared, every cell, not only the identity.
    for (const std::size_t r : rows)
        if (manifest_.rows[r] != manifest_.rows[rows.front()]) return false;
    return true;
}

// Checks run in this order: line end, parser limit, cell count, status, then row. The first that
// fails is the only problem named, and the line is not counted.
void RowLedger::take(const ResultsLine& line) {
    const std::string where = os::console::cut(file_path_) + ":" + std::to_string(line.line) + ": ";
    if (!line.whole) {
        problem(where + "the line has no line end: the file was cut in the middle of it (not counted)");
        return;
    }
    if (!line.error.empty()) {
        problem(line.error + " (not counted)");
        return;
    }
    const std::size_t columns = cli::results_columns().size();
    if (line.cell_count != columns) {
        problem(where + "the line holds " + std::to_string(line.cell_count) + " cells, not the " +
                std::to_string(columns) + " of a results line (not counted)");
        return;
    }
    const std::optional<RowStatus> status = status_of(line.cells[status_cell]);
    if (!status) {
        problem(where + "'" + os::console::cut(line.cells[status_cell]) + "' is not a row status (not counted)");
        return;
    }
    const std::optional<std::size_t> row = row_of(line, where);
    if (!row) return;
    // No run writes two lines of a row: the file is not one run's, so it is named; its lines still
    // go in their order.
    if (seen_in_[*row] == file_) {
        problem(where + "row " + std::to_string(*row + 1) + " of the manifest has a line in this file already " +
                "(the later line wins)");
    }
    // A later line, from this file or a later one, replaces the row's status.
    seen_in_[*row] = file_;
    statuses_[*row] = *status;
}

void RowLedger::problem(std::string message) {
    ++problem_count_;
    // Every problem is counted; only the first problems_kept messages are kept.
    if (problems_.size() < problems_kept) problems_.push_back(std::move(message));
}

}  // namespace brenvik::check

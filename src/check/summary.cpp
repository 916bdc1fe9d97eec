/*
 * Renders the check's report from per-row statuses: a header with the row and file counts, then
 * one count per kind in a fixed order, each with its first few rows. A problems line follows when
 * any were met, then a last line saying whether every row is done. Rows are matched to a kind by
 * comparing optional statuses, so the final kind, which has no status, collects the rows that no
 * results line counted for.
 */
#include "check/summary.h"

#include "os/console.h"

#include <array>

namespace brenvik::check {

namespace {

using cli::RowStatus;

// At most this many rows are listed under each kind; the rest are counted on one "and N more"
// line.
constexpr std::size_t examples_shown = 3;

struct Kind {
    std::optional<RowStatus> status;
    const char* title;
};

// In the order a run's statuses are named; last the rows no line counts for.
constexpr std::array<Kind, 7> kinds{{{RowStatus::fetched, "fetched"},
                                     {RowStatus::skipped, "skipped"},
                                     {RowStatus::failed, "failed"},
                                     {RowStatus::mismatch, "mismatched"},
                                     {RowStatus::interrupted, "interrupted"},
                                     {RowStatus::not_started, "not started"},
                                     {std::nullopt, "in no results file"}}};

// Adds "s" for every count but 1, so 0 gives "0 rows" and 1 gives "1 row".
std::string plural(std::size_t count, const std::string& word) {
    return std::to_string(count) + " " + word + (count == 1 ? "" : "s");
}

}  // namespace

// A missing status is never done; a present one is done unless cli::is_left holds for it.
bool is_done(const std::optional<RowStatus>& status) { return status && !cli::is_left(*status); }

std::string summary_text(const cli::Manifest& manifest, const cli::DownloadType& type,
                         const std::vector<std::optional<RowStatus>>& statuses, std::size_t results_files,
                         std::size_t problems) {
    // Column indices are looked up once; each example row's cells are read through them.
    const std::size_t id = manifest.column(type.id_column);
    const std::size_t name = manifest.column(type.file_name_column);
    std::string text = os::console::cut(manifest.path) + ": " + plural(statuses.size(), "row") + ", " +
                       plural(results_files, "results file") + "\n";
    std::size_t left = 0;
    for (const Kind& kind : kinds) {
        std::size_t count = 0;
        std::string examples;
        for (std::size_t row = 0; row < statuses.size(); ++row) {
            // An optional compares equal to nullopt only when it is empty, so empty rows match
            // only the last kind.
            if (statuses[row] != kind.status) continue;
            // Counting goes on past the examples so the total stays exact; only the text stops
            // growing.
            if (++count > examples_shown) continue;
            examples += "  row " + std::to_string(row + 1) + ": " +
                        os::console::one_line(os::console::cut(manifest.cell(row, name))) + " (" +
                        os::console::one_line(os::console::cut(manifest.cell(row, id))) + ")\n";
        }
        // E.g. 5 rows of a kind list 3 and add "and 2 more".
        if (count > examples_shown) examples += "  and " + std::to_string(count - examples_shown) + " more\n";
        text += std::string(kind.title) + ": " + std::to_string(count) + "\n" + examples;
        // The last kind counts toward the rows left too, since is_done is false for a missing
        // status.
        if (!is_done(kind.status)) left += count;
    }
    if (problems > 0)
        text += "problems in the results files: " + std::to_string(problems) + " (named on standard error)\n";
    // With no row left the text ends "all N rows done", and adds a caveat when problems were met;
    // there is no final newline on either ending.
    if (left == 0)
        return text + "all " + plural(statuses.size(), "row") + " done" +
               (problems > 0 ? ", but not every results line fits the manifest" : "");
    return text + std::to_string(left) + " of " + plural(statuses.size(), "row") + " not done";
}

}  // namespace brenvik::check

/*
 * Turns a parsed manifest into one RowJob per row. find_columns resolves the download type's four
 * column indexes once, and take moves each cell out of the manifest, which build_jobs owns. The
 * broken-row list then marks the jobs whose rows broke a limit.
 */
#include "cli/manifest/row_jobs.h"

namespace brenvik::cli {

namespace {

// Four different names, so four different columns: each cell can be moved out.
struct Columns {
    std::size_t id, name, path, checksum;
};

Columns find_columns(const Manifest& manifest, const DownloadType& type) {
    try {
        // Braced initialization evaluates left to right, so a missing id column is reported before
        // the others.
        return Columns{manifest.column(type.id_column), manifest.column(type.file_name_column),
                       manifest.column(type.path_column), manifest.column(type.checksum_column)};
    } catch (const ManifestError& e) {
        // Keeps the lookup's own message, which names the missing column, and adds every column
        // the type needs.
        throw ManifestError(std::string(e.what()) + "; a " + type.name + " manifest needs the columns " +
                            type.id_column + ", " + type.file_name_column + ", " + type.path_column + " and " +
                            type.checksum_column);
    }
}

// A manifest row is never longer than the header, but may be shorter.
std::string take(std::vector<std::string>& cells, std::size_t column) {
    return column < cells.size() ? std::move(cells[column]) : std::string();
}

}  // namespace

std::vector<RowJob> build_jobs(Manifest manifest, const DownloadType& type,
                               const std::shared_ptr<const RunSettings>& run) {
    const Columns columns = find_columns(manifest, type);
    std::vector<RowJob> jobs;
    jobs.reserve(manifest.rows.size());
    for (std::vector<std::string>& cells : manifest.rows) {
        jobs.push_back(RowJob{take(cells, columns.id),
                              take(cells, columns.name),
                              take(cells, columns.path),
                              take(cells, columns.checksum),
                              run,
                              {}});
    }
    // broken.row indexes rows, and the jobs were pushed one per row in the same order, so it
    // indexes jobs too.
    for (BrokenRow& broken : manifest.broken) jobs[broken.row].error = std::move(broken.error);
    return jobs;
}

}  // namespace brenvik::cli

/*
 * Remembers the input's header and rows and, in a run of several shards, stamps each row with the
 * run's shard. At the end it rewrites the file at path_ with the header plus every row whose
 * status is_left. keep() must come before write(), and row i of rows_ pairs with statuses[i].
 * Errors from the replacing file come out as std::runtime_error prefixed "--failed_manifest: ".
 */
#include "cli/record/failed_manifest.h"

#include "cli/manifest/tsv_line.h"
#include "os/replacing_file.h"
#include "os/signals.h"

#include <algorithm>
#include <stdexcept>

namespace brenvik::cli {

namespace {

os::ReplacingFile make_file(const std::string& path) {
    try {
        return os::ReplacingFile(path);
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("--failed_manifest: ") + e.what());
    }
}

}  // namespace

// The file is made and dropped at once only to prove the path can be written before the run
// starts.
FailedManifest::FailedManifest(std::string path) : path_(std::move(path)) { (void)make_file(path_); }

void FailedManifest::keep(const Manifest& manifest, const Shard& shard) {
    columns_ = manifest.columns;
    rows_ = manifest.rows;
    if (shard.count > 1 && !columns_.empty()) mark(shard);
}

void FailedManifest::mark(const Shard& shard) {
    const auto found = std::find(columns_.begin(), columns_.end(), shard_column);
    // The index is taken before any append, so a missing column gets the old size, which is
    // exactly the new column's position.
    const auto column = static_cast<std::size_t>(found - columns_.begin());
    if (found == columns_.end()) columns_.emplace_back(shard_column);
    const std::string text = shard_text(shard);
    for (std::vector<std::string>& row : rows_) {
        if (row.size() <= column) row.resize(column + 1);  // a short line's missing cells are empty
        row[column] = text;
    }
}

void FailedManifest::write(const std::vector<RowStatus>& statuses) {
    std::string text = tsv_line(columns_);
    // Both bounds hold, so rows beyond the statuses given, or statuses beyond the rows, are never
    // written.
    for (std::size_t row = 0; row < rows_.size() && row < statuses.size(); ++row) {
        if (is_left(statuses[row])) text += tsv_line(rows_[row]);
    }
    // No signal can end the process while the temporary file is there: it would stay behind.
    const os::BlockInterrupts hold;
    os::ReplacingFile file = make_file(path_);
    try {
        file.write(text);
        file.commit();
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("--failed_manifest: ") + e.what());
    }
}

}  // namespace brenvik::cli

/*
 * Builds the file of rows a run left to do from the whole manifest and rewrites it at the end
 * through a replacing file, with interrupting signals held back. keep() records each row together
 * with whether it belongs to the run and, for a row that broke a limit, the range of its lines in
 * the manifest file. write() pairs the statuses with the run's rows in order, keeps the other
 * shards' rows as they are, and copies broken rows from the manifest file verbatim through
 * ManifestLines.
 */
#include "cli/results/failed_manifest.h"

#include "cli/manifest/tsv_line.h"
#include "cli/results/manifest_lines.h"
#include "os/replacing_file.h"
#include "os/signals.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <stdexcept>
#include <sys/stat.h>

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

FailedManifest::FailedManifest(std::string path) : path_(std::move(path)) {
    // The file is put in place by a rename, which would put a regular file where a link, a device
    // or a pipe was (/dev/stdout is a link).
    struct stat info {};
    // lstat does not follow a link, so a link is refused itself; a path where nothing exists yet
    // passes.
    if (::lstat(path_.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
        throw std::runtime_error("--failed_manifest: '" + path_ +
                                 "' is not a regular file, and would be replaced by one: name a file");
    }
    (void)make_file(path_);
}

void FailedManifest::keep(const Manifest& manifest, const Shard& shard, Others others) {
    columns_ = manifest.columns;
    rows_.clear();
    of_run_.clear();
    raw_.clear();
    manifest_path_ = manifest.path;
    // The manifest's source is held only when some row must be read again from the file.
    source_ = manifest.broken.empty() ? nullptr : manifest.source;
    std::vector<bool> broken(manifest.rows.size(), false);
    for (const BrokenRow& b : manifest.broken) broken[b.row] = true;
    // Each entry is the shard of the manifest row at the same index.
    const std::vector<std::size_t> all = shards_of(manifest, shard.count);
    std::vector<std::size_t> shards;  // of the rows kept
    for (std::size_t row = 0; row < manifest.rows.size(); ++row) {
        const bool of_run = all[row] == shard.index;
        if (!of_run && others == Others::dropped) continue;
        rows_.push_back(manifest.rows[row]);
        of_run_.push_back(of_run);
        // The following row's first line ends this row's range; 0 for the last row reads on to the
        // file's end.
        const std::size_t next = row + 1 < manifest.rows.size() ? manifest.row_lines[row + 1] : 0;
        raw_.emplace_back(broken[row] ? manifest.row_lines[row] : 0, next);
        shards.push_back(all[row]);
    }
    if (shard.count > 1 && !columns_.empty()) mark(shards, shard.count);
}

void FailedManifest::mark(const std::vector<std::size_t>& shards, std::size_t count) {
    const auto found = std::find(columns_.begin(), columns_.end(), shard_column);
    const auto column = static_cast<std::size_t>(found - columns_.begin());
    if (found == columns_.end()) columns_.emplace_back(shard_column);
    for (std::size_t row = 0; row < rows_.size(); ++row) {
        if (rows_[row].size() <= column) rows_[row].resize(column + 1);  // a short line's missing cells are empty
        // Each kept row gets its own shard's mark, so kept rows of other shards keep theirs.
        rows_[row][column] = shard_text(Shard{shards[row], count});
    }
}

void FailedManifest::write(const std::vector<RowStatus>& statuses) {
    std::vector<bool> left(rows_.size(), true);
    std::size_t of_run = 0;
    for (std::size_t row = 0; row < rows_.size(); ++row) {
        // Statuses are counted over the run's rows only: with of_run_ [true, false, true] and
        // statuses [failed, fetched], left becomes [true, true, false]. A run row with no status
        // left is dropped.
        if (of_run_[row]) left[row] = of_run < statuses.size() && is_left(statuses[of_run++]);
    }
    // No signal can end the process while the temporary file is there: it would stay behind.
    const os::BlockInterrupts hold;
    os::ReplacingFile file = make_file(path_);
    try {
        std::string text = tsv_line(columns_);
        std::optional<ManifestLines> lines;
        for (std::size_t row = 0; row < rows_.size(); ++row) {
            if (!left[row]) continue;
            if (raw_[row].first == 0) {
                text += tsv_line(rows_[row]);
                continue;
            }
            // The buffered text is flushed first, so the copied lines land after the rows before
            // them.
            file.write(std::exchange(text, {}));
            // The manifest is opened only for the first broken row, and later copies carry on
            // forward because rows come in file order.
            if (!lines) lines.emplace(source_, manifest_path_);
            lines->copy(raw_[row].first, raw_[row].second, [&file](std::string_view piece) { file.write(piece); });
        }
        // Writes whatever rows were buffered after the last copied range.
        file.write(text);
        file.commit();
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("--failed_manifest: ") + e.what());
    }
}

}  // namespace brenvik::cli

#pragma once

#include "cli/manifest/manifest.h"
#include "cli/manifest/shard.h"
#include "cli/results/row_outcome.h"

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace brenvik::cli {

// The manifest of what a run left to do: the input's header and every row left, with all of its
// cells, so that `--manifest` with it runs exactly those rows. It replaces the file at its path
// whole, at the end.
class FailedManifest {
public:
    // Checks now that a file can be made beside `path` (one is made and removed at once), so that a
    // path that can't be written is refused before the run; nothing stays there meanwhile. Throws
    // std::runtime_error "--failed_manifest: '<path>' can't be written: ...".
    explicit FailedManifest(std::string path);

    // What the file will say where the run's rows are not: the manifest's other shards, when the
    // file is the manifest itself.
    enum class Others { dropped, kept };

    // The header and rows to write from: the whole manifest, of which the run takes the rows of
    // `shard`, in order. A run of one shard of several marks each row with its shard (shard_column,
    // added when the input lacks it). With Others::kept, the rows of the other shards are written
    // too, as they are apart from their mark: the run has not tried them. A row that broke a limit
    // is written as its lines are in the manifest file, read again at the end (without a mark).
    void keep(const Manifest& manifest, const Shard& shard, Others others = Others::dropped);

    // Writes the header, the run's rows whose status is_left and any other rows kept, in the
    // manifest's order, and puts the file in place; the temporary file exists only meanwhile, with
    // the interrupting signals held back. `statuses` has one entry per row of the run. Throws as
    // the constructor.
    void write(const std::vector<RowStatus>& statuses);

private:
    void mark(const std::vector<std::size_t>& shards, std::size_t count);

    std::string path_;
    std::vector<std::string> columns_;
    std::vector<std::vector<std::string>> rows_;
    std::vector<bool> of_run_;  // per row of rows_: one of the run's, else one of another shard
    // Per row of rows_, for a row that broke a limit (its cells are cut): its lines in the manifest
    // file, [first, end), end 0 for the file's end; written as they are there.
    std::vector<std::pair<std::size_t, std::size_t>> raw_;
    std::string manifest_path_;
    std::shared_ptr<const ManifestSource> source_;
};

}  // namespace brenvik::cli

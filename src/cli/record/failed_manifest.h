#pragma once

#include "cli/manifest/manifest.h"
#include "cli/manifest/shard.h"
#include "cli/record/row_outcome.h"

#include <string>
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

    // The header and rows to write from: the run's rows, in the order of its jobs. A run of one
    // shard of several marks each row with it (shard_column, added when the input lacks it).
    void keep(const Manifest& manifest, const Shard& shard);

    // Writes the header and the rows whose status is_left, in order, and puts the file in place;
    // the temporary file exists only meanwhile, with the interrupting signals held back. `statuses`
    // has one entry per kept row. Throws as the constructor.
    void write(const std::vector<RowStatus>& statuses);

private:
    void mark(const Shard& shard);

    std::string path_;
    std::vector<std::string> columns_;
    std::vector<std::vector<std::string>> rows_;
};

}  // namespace brenvik::cli

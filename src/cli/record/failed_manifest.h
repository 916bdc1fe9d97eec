#pragma once

#include "cli/manifest/manifest.h"
#include "cli/record/row_outcome.h"
#include "os/replacing_file.h"

#include <string>
#include <vector>

namespace brenvik::cli {

// The manifest of what a run left to do: the input's header and every row left, with all of its
// cells, so that `--manifest` with it runs exactly those rows. It replaces the file at its path
// whole, at the end.
class FailedManifest {
public:
    // Makes the temporary file beside `path` now, so that a path that can't be written is refused
    // before the run. Throws std::runtime_error "--failed_manifest: '<path>' can't be written: ...".
    explicit FailedManifest(const std::string& path);

    // The header and rows to write from: the run's rows, in the order of its jobs.
    void keep(const Manifest& manifest);

    // Writes the header and the rows whose status is_left, in order, and puts the file in place.
    // `statuses` has one entry per kept row. Throws as the constructor.
    void write(const std::vector<RowStatus>& statuses);

private:
    os::ReplacingFile file_;
    std::vector<std::string> columns_;
    std::vector<std::vector<std::string>> rows_;
};

}  // namespace brenvik::cli

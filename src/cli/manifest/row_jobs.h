#pragma once

#include "cli/manifest/manifest.h"
#include "cli/manifest/row_job.h"
#include "cli/rows/download_type.h"

#include <memory>
#include <vector>

namespace brenvik::cli {

// One job per manifest row, in order, with the cells of the type's four columns moved out of
// `manifest` (a cell missing at the end of a short line is empty). Every column is looked up
// before the first job exists: a missing one throws ManifestError naming the columns the type
// needs. All jobs share `run`. The job of a row that broke a manifest limit carries its error.
std::vector<RowJob> build_jobs(Manifest manifest, const DownloadType& type,
                               const std::shared_ptr<const RunSettings>& run);

}  // namespace brenvik::cli

#pragma once

#include "cli/manifest/manifest.h"
#include "cli/results/row_outcome.h"
#include "cli/rows/download_type.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace brenvik::check {

// The rows by how they ended, one count a line, each with its first few rows ("  row 12:
// b.txt (r12)"), then whether every row is done. `statuses` has one entry per manifest row, none
// for a row no results file has a line of.
std::string summary_text(const cli::Manifest& manifest, const cli::DownloadType& type,
                         const std::vector<std::optional<cli::RowStatus>>& statuses, std::size_t results_files,
                         std::size_t problems);

// Whether the row is done: fetched or skipped.
bool is_done(const std::optional<cli::RowStatus>& status);

}  // namespace brenvik::check

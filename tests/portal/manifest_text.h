#pragma once

#include "portal/state.h"

#include <memory>
#include <string>
#include <vector>

namespace brenvik::portal {

// One manifest line: cells joined by tabs, a cell holding a tab, a line end or a double quote
// written in double quotes (inner quotes doubled), then "\n".
std::string tsv_line(const std::vector<std::string>& cells);

// A drs manifest (DRS_ID, FILE_NAME, PATH, MD5_CHECKSUM) for the files, with their real MD5s
// (computed here only for a file whose MD5 is not stored: reads or generates it once).
std::string drs_manifest(const std::vector<std::shared_ptr<const StoredFile>>& files);

}  // namespace brenvik::portal

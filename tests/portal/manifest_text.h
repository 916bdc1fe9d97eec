#pragma once

#include "portal/model.h"

#include <string>
#include <vector>

namespace brenvik::portal {

// One manifest line: cells joined by tabs, a cell holding a tab, a line end or a double quote
// written in double quotes (inner quotes doubled), then "\n".
std::string tsv_line(const std::vector<std::string>& cells);

// A drs manifest (DRS_ID, FILE_NAME, PATH, MD5_CHECKSUM) for the files, with their real MD5s
// (this reads or generates every file once).
std::string drs_manifest(const std::vector<FileSpec>& files);

}  // namespace brenvik::portal

#pragma once

#include <string>
#include <vector>

namespace brenvik::cli {

// One line of a tab-separated table that the manifest reader (and a CSV reader set to tabs) reads
// back as exactly these cells, "\n" at its end: a cell holding a tab, a CR, a line feed or a double
// quote is written in double quotes with its quotes doubled, and so is the first cell of a line
// that would otherwise be blank and skipped.
std::string tsv_line(const std::vector<std::string>& cells);

}  // namespace brenvik::cli

#include "cli/manifest/tsv_line.h"

namespace brenvik::cli {

namespace {

std::string quoted(const std::string& cell) {
    std::string text = "\"";
    for (const char c : cell) text += c == '"' ? std::string("\"\"") : std::string(1, c);
    return text + "\"";
}

bool needs_quotes(const std::string& cell) { return cell.find_first_of("\t\r\n\"") != std::string::npos; }

}  // namespace

std::string tsv_line(const std::vector<std::string>& cells) {
    std::string line;
    bool blank = true;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i > 0) line += '\t';
        const bool quote = needs_quotes(cells[i]);
        line += quote ? quoted(cells[i]) : cells[i];
        if (quote || cells[i].find_first_not_of(' ') != std::string::npos) blank = false;
    }
    // The reader skips a line of nothing but spaces, tabs and CR, which a row of empty cells would be.
    if (blank && !cells.empty()) line.insert(0, "\"\"");
    return line + "\n";
}

}  // namespace brenvik::cli

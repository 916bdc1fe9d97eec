#include "portal/manifest_text.h"

namespace brenvik::portal {

std::string tsv_line(const std::vector<std::string>& cells) {
    std::string line;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i) line += '\t';
        const std::string& cell = cells[i];
        if (cell.find_first_of("\t\r\n\"") == std::string::npos) {
            line += cell;
            continue;
        }
        line += '"';
        for (char c : cell) {
            if (c == '"') line += '"';
            line += c;
        }
        line += '"';
    }
    return line + "\n";
}

std::string drs_manifest(const std::vector<FileSpec>& files) {
    std::string text = tsv_line({"DRS_ID", "FILE_NAME", "PATH", "MD5_CHECKSUM"});
    for (const auto& f : files) {
        const std::string name = f.name.empty() ? f.id : f.name;
        text += tsv_line({f.id, name, f.path.empty() ? "/" + name : f.path, md5_of(f)});
    }
    return text;
}

}  // namespace brenvik::portal

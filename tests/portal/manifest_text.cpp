/*
 * Builds tab-separated manifest text: tsv_line quotes only the cells that need it, and
 * drs_manifest writes the header row and then one line per file.
 */
#include "portal/manifest_text.h"

namespace brenvik::portal {

std::string tsv_line(const std::vector<std::string>& cells) {
    std::string line;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i) line += '\t';
        const std::string& cell = cells[i];
        // A cell with no tab, CR, LF or quote is copied unchanged.
        if (cell.find_first_of("\t\r\n\"") == std::string::npos) {
            line += cell;
            continue;
        }
        line += '"';
        for (char c : cell) {
            // Each quote is doubled, so a"b becomes "a""b".
            if (c == '"') line += '"';
            line += c;
        }
        line += '"';
    }
    return line + "\n";
}

// Names and paths were filled in when the files were added.
std::string drs_manifest(const std::vector<std::shared_ptr<const StoredFile>>& files) {
    std::string text = tsv_line({"DRS_ID", "FILE_NAME", "PATH", "MD5_CHECKSUM"});
    for (const auto& stored : files) {
        const FileSpec& f = stored->entry;
        // An empty stored MD5 makes md5_of compute it from the file's content source.
        text += tsv_line({f.id, f.name, f.path, stored->md5.empty() ? md5_of(f) : stored->md5});
    }
    return text;
}

}  // namespace brenvik::portal

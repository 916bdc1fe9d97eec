// Any bytes as a manifest: a table whose rows are never wider than the header, or a ManifestError.
#include "cli/manifest.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const auto manifest = brenvik::cli::parse_manifest(text, "fuzz.tsv");
        if (manifest.rows.size() != manifest.row_lines.size()) std::abort();
        for (std::size_t row = 0; row < manifest.rows.size(); ++row) {
            if (manifest.rows[row].size() > manifest.columns.size()) std::abort();
            for (std::size_t column = 0; column < manifest.columns.size(); ++column) (void)manifest.cell(row, column);
        }
        if (!manifest.columns.empty()) (void)manifest.column(manifest.columns.back());
    } catch (const brenvik::cli::ManifestError&) {
    }
    return 0;
}

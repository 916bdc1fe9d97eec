// Any bytes as a manifest, whole and in pieces: the same table, whose rows are never wider than the
// header and whose cells keep to the limits, or the same ManifestError.
#include "cli/manifest/manifest.h"
#include "cli/manifest/manifest_parser.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using brenvik::cli::Manifest;

// The table, or the error's text.
std::string outcome(std::string_view text, std::size_t piece) {
    // Parses the text fed in slices of `piece` bytes. It renders the columns, each row with its
    // source line, and the broken entries into one string, joined by control characters, so two
    // parses can be compared as strings.
    try {
        brenvik::cli::ManifestParser parser("fuzz.tsv");
        // Each slice is at most `piece` bytes and substr shortens the last one; empty text goes
        // straight to finish.
        for (std::size_t at = 0; at < text.size(); at += piece) parser.feed(text.substr(at, piece));
        const Manifest m = parser.finish();
        std::string shown;
        for (const auto& c : m.columns) shown += c + '\x1f';
        for (std::size_t row = 0; row < m.rows.size(); ++row) {
            shown += '\x1e' + std::to_string(m.row_lines[row]);
            for (const auto& c : m.rows[row]) shown += '\x1f' + c;
        }
        for (const auto& broken : m.broken) shown += '\x1d' + std::to_string(broken.row) + broken.error;
        return shown;
    } catch (const brenvik::cli::ManifestError& e) {
        // The error text is part of the outcome, so a split feed must fail with the same message
        // as the whole text.
        return std::string("error ") + e.what();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const auto manifest = brenvik::cli::parse_manifest(text, "fuzz.tsv");
        if (manifest.rows.size() != manifest.row_lines.size()) std::abort();
        if (manifest.columns.size() > brenvik::cli::max_columns) std::abort();
        for (std::size_t row = 0; row < manifest.rows.size(); ++row) {
            // A row may be narrower than the header, so the loop below also asks cell for columns
            // past the row's end.
            if (manifest.rows[row].size() > manifest.columns.size()) std::abort();
            for (std::size_t column = 0; column < manifest.columns.size(); ++column) {
                if (manifest.cell(row, column).size() > brenvik::cli::max_cell_bytes) std::abort();
            }
        }
        // Broken entries must name existing rows in strictly rising order, so no row is listed
        // twice.
        for (std::size_t i = 0; i < manifest.broken.size(); ++i) {
            if (manifest.broken[i].row >= manifest.rows.size()) std::abort();
            if (i > 0 && manifest.broken[i].row <= manifest.broken[i - 1].row) std::abort();
        }
        if (!manifest.columns.empty()) (void)manifest.column(manifest.columns.back());
    } catch (const brenvik::cli::ManifestError&) {}
    // The piece size comes from the first byte: data[0] = 10 gives 1 + 10 % 7 = 4-byte pieces, to
    // be compared with one whole feed.
    if (size > 0 && outcome(text, text.size()) != outcome(text, 1 + data[0] % 7)) std::abort();
    return 0;
}

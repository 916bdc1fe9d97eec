/*
 * Splits a manifest's rows among N shards. read_shard parses "K/N", and shards_of gives each row
 * its shard: the one its BRENVIK_SHARD cell names when that has the same N, or else the one of its
 * position. rows_of_shard picks the rows of one shard, and keep_shard compacts the manifest to
 * them, renumbering its broken-row records.
 */
#include "cli/manifest/shard.h"

#include "cli/manifest/array_job.h"
#include "cli/usage_error.h"
#include "config/number.h"
#include "os/console.h"

#include <optional>

namespace brenvik::cli {

namespace {

constexpr config::Whole shard_part{1, most_shards};  // K and N alike

std::optional<Shard> read_shard(std::string_view text) {
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const auto index = config::read_whole(text.substr(0, slash), shard_part);
    const auto count = config::read_whole(text.substr(slash + 1), shard_part);
    // Both parts must lie between 1 and most_shards, and K may not exceed N: "3/4" is read, while
    // "5/4" and "3" are not.
    if (!index || !count || *index > *count) return std::nullopt;
    return Shard{static_cast<std::size_t>(*index), static_cast<std::size_t>(*count)};
}

std::optional<std::size_t> find_column(const Manifest& manifest, std::string_view name) {
    for (std::size_t i = 0; i < manifest.columns.size(); ++i)
        if (manifest.columns[i] == name) return i;
    return std::nullopt;
}


}  // namespace

Shard parse_shard(const std::string& text) {
    if (text == "auto") return array_job_shard(process_variable);
    const auto shard = read_shard(text);
    if (!shard) {
        throw UsageError("argument --shard: '" + os::console::cut(text) +
                         "' is not K/N with 1 <= K <= N <= " + std::to_string(shard_part.most));
    }
    return *shard;
}

std::string shard_text(const Shard& shard) { return std::to_string(shard.index) + "/" + std::to_string(shard.count); }

// With a count of 3, shard 3 takes positions 3, 6 and 9, since 3 % 3 equals their remainder of 0.
bool in_shard(const Shard& shard, std::size_t position) { return position % shard.count == shard.index % shard.count; }

std::vector<std::size_t> shards_of(const Manifest& manifest, std::size_t count) {
    const std::optional<std::size_t> marker = find_column(manifest, shard_column);
    std::vector<std::size_t> shards(manifest.rows.size());
    for (std::size_t row = 0; row < manifest.rows.size(); ++row) {
        const auto named = marker ? read_shard(manifest.cell(row, *marker)) : std::nullopt;
        // row % count + 1 maps a 0-based row to the shard in_shard gives its 1-based position, so
        // row 0 is position 1 and lands in shard 1. A cell naming a shard of another count, or
        // anything that isn't K/N, falls back to the position.
        shards[row] = named && named->count == count ? named->index : (row % count) + 1;
    }
    return shards;
}

std::vector<std::size_t> rows_of_shard(const Manifest& manifest, const Shard& shard) {
    const std::vector<std::size_t> shards = shards_of(manifest, shard.count);
    std::vector<std::size_t> rows;
    for (std::size_t row = 0; row < shards.size(); ++row)
        if (shards[row] == shard.index) rows.push_back(row);
    return rows;
}

void keep_shard(Manifest& manifest, const Shard& shard) {
    if (shard.count == 1) return;
    const std::size_t dropped = manifest.rows.size();  // no row's new index
    // kept_at maps each old row to its new index, or to dropped; rows.size() is never a new index.
    std::vector<std::size_t> kept_at(manifest.rows.size(), dropped);
    const std::vector<std::size_t> rows = rows_of_shard(manifest, shard);
    const std::size_t kept = rows.size();
    // rows is ascending, so at <= row, and each move reads a row that has not yet been
    // overwritten.
    for (std::size_t at = 0; at < kept; ++at) {
        const std::size_t row = rows[at];
        kept_at[row] = at;
        if (at != row) manifest.rows[at] = std::move(manifest.rows[row]);  // a vector moved onto itself empties
        manifest.row_lines[at] = manifest.row_lines[row];
    }
    manifest.rows.resize(kept);
    manifest.row_lines.resize(kept);
    // Records of dropped rows are erased first, then the rest are renumbered. For example, with 2
    // shards and no marker column, shard 2 keeps old rows 1 and 3 as rows 0 and 1.
    std::erase_if(manifest.broken, [&](const BrokenRow& broken) { return kept_at[broken.row] == dropped; });
    for (BrokenRow& broken : manifest.broken) broken.row = kept_at[broken.row];
}

}  // namespace brenvik::cli

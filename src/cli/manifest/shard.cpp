#include "cli/manifest/shard.h"

#include "cli/usage_error.h"
#include "config/number.h"
#include "os/console.h"

#include <optional>

namespace brenvik::cli {

namespace {

constexpr config::Whole shard_part{1, 1'000'000};  // K and N alike

std::optional<Shard> read_shard(std::string_view text) {
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const auto index = config::read_whole(text.substr(0, slash), shard_part);
    const auto count = config::read_whole(text.substr(slash + 1), shard_part);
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
    const auto shard = read_shard(text);
    if (!shard) {
        throw UsageError("argument --shard: '" + os::console::cut(text) +
                         "' is not K/N with 1 <= K <= N <= " + std::to_string(shard_part.most));
    }
    return *shard;
}

std::string shard_text(const Shard& shard) { return std::to_string(shard.index) + "/" + std::to_string(shard.count); }

bool in_shard(const Shard& shard, std::size_t position) { return position % shard.count == shard.index % shard.count; }

std::vector<std::size_t> shards_of(const Manifest& manifest, std::size_t count) {
    const std::optional<std::size_t> marker = find_column(manifest, shard_column);
    std::vector<std::size_t> shards(manifest.rows.size());
    for (std::size_t row = 0; row < manifest.rows.size(); ++row) {
        const auto named = marker ? read_shard(manifest.cell(row, *marker)) : std::nullopt;
        shards[row] = named && named->count == count ? named->index : (row % count) + 1;
    }
    return shards;
}

void keep_shard(Manifest& manifest, const Shard& shard) {
    if (shard.count == 1) return;
    const std::size_t dropped = manifest.rows.size();  // no row's new index
    std::vector<std::size_t> kept_at(manifest.rows.size(), dropped);
    const std::vector<std::size_t> shards = shards_of(manifest, shard.count);
    std::size_t kept = 0;
    for (std::size_t row = 0; row < manifest.rows.size(); ++row) {
        if (shards[row] != shard.index) continue;
        kept_at[row] = kept;
        if (kept != row) manifest.rows[kept] = std::move(manifest.rows[row]);  // a vector moved onto itself empties
        manifest.row_lines[kept] = manifest.row_lines[row];
        ++kept;
    }
    manifest.rows.resize(kept);
    manifest.row_lines.resize(kept);
    std::erase_if(manifest.broken, [&](const BrokenRow& broken) { return kept_at[broken.row] == dropped; });
    for (BrokenRow& broken : manifest.broken) broken.row = kept_at[broken.row];
}

}  // namespace brenvik::cli

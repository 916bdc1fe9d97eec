#include "cli/manifest/shard.h"

#include "cli/options.h"
#include "os/console.h"

#include <charconv>
#include <optional>

namespace brenvik::cli {

namespace {

constexpr std::size_t max_count = 1'000'000;

std::optional<std::size_t> whole_number(std::string_view text) {
    std::size_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

Shard parse_shard(const std::string& text) {
    const std::string_view whole = text;
    const std::size_t slash = whole.find('/');
    const auto index = slash == std::string_view::npos ? std::nullopt : whole_number(whole.substr(0, slash));
    const auto count = slash == std::string_view::npos ? std::nullopt : whole_number(whole.substr(slash + 1));
    if (!index || !count || *index < 1 || *index > *count || *count > max_count) {
        throw UsageError("argument --shard: '" + os::console::cut(text) +
                         "' is not K/N with 1 <= K <= N <= " + std::to_string(max_count));
    }
    return Shard{*index, *count};
}

bool in_shard(const Shard& shard, std::size_t position) { return position % shard.count == shard.index % shard.count; }

void keep_shard(Manifest& manifest, const Shard& shard) {
    if (shard.count == 1) return;
    const std::size_t dropped = manifest.rows.size();  // no row's new index
    std::vector<std::size_t> kept_at(manifest.rows.size(), dropped);
    std::size_t kept = 0;
    for (std::size_t row = 0; row < manifest.rows.size(); ++row) {
        if (!in_shard(shard, row + 1)) continue;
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

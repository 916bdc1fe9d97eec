#pragma once

#include "cli/manifest/manifest.h"

#include <cstddef>
#include <string>

namespace brenvik::cli {

// One of `count` parts of a manifest: the rows whose 1-based position is congruent to `index`
// modulo `count`, so every row belongs to exactly one part.
struct Shard {
    std::size_t index = 1;
    std::size_t count = 1;
};

// "K/N" with whole numbers 1 <= K <= N. Throws UsageError naming --shard and the value otherwise.
Shard parse_shard(const std::string& text);

// Whether the data row at 1-based `position` belongs to `shard`.
bool in_shard(const Shard& shard, std::size_t position);

// Drops the rows of `manifest` outside `shard`, with their lines and limit errors.
void keep_shard(Manifest& manifest, const Shard& shard);

}  // namespace brenvik::cli

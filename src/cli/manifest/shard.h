#pragma once

#include "cli/manifest/manifest.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brenvik::cli {

// One of `count` parts of a manifest: the rows whose 1-based position is congruent to `index`
// modulo `count`, so every row belongs to exactly one part.
struct Shard {
    std::size_t index = 1;
    std::size_t count = 1;
};

// The most parts a manifest is split in.
inline constexpr long most_shards = 1'000'000;

// "K/N" with whole numbers 1 <= K <= N, or "auto": this task's of an array job, as
// array_job_shard (cli/manifest/array_job.h) reads it from the process's environment. Throws
// UsageError naming --shard and the value otherwise.
Shard parse_shard(const std::string& text);

// "K/N".
std::string shard_text(const Shard& shard);

// The column a sharded run adds to its failed manifest: each row's shard as "K/N". A row that names
// a shard of the run's count belongs to that shard, whatever its position, so a rerun of the failed
// manifest with the same --shard takes every row of it again.
constexpr std::string_view shard_column = "BRENVIK_SHARD";

// Whether the data row at 1-based `position` belongs to `shard`.
bool in_shard(const Shard& shard, std::size_t position);

// The shard of `count` parts each row belongs to (its index, 1 to count): the one its shard_column
// cell names when that is a shard of `count` parts, else the one of its position.
std::vector<std::size_t> shards_of(const Manifest& manifest, std::size_t count);

// The rows of `manifest` in `shard`, as indexes into its rows, in order: a row is in the shard its
// shard_column cell names when that is a shard of `shard.count` parts, any other by its position.
std::vector<std::size_t> rows_of_shard(const Manifest& manifest, const Shard& shard);

// Drops the rows of `manifest` outside `shard` (rows_of_shard), with their lines and limit errors.
void keep_shard(Manifest& manifest, const Shard& shard);

}  // namespace brenvik::cli

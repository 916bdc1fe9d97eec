#pragma once

#include "cli/manifest/shard.h"

#include <functional>
#include <optional>
#include <string>

namespace brenvik::cli {

// A variable of the environment by name; nothing when it is not set.
using Variables = std::function<std::optional<std::string>(const std::string& name)>;

// The process's own environment.
std::optional<std::string> process_variable(const std::string& name);

// The shard of this task of an array job, from what its scheduler sets: Slurm's
// SLURM_ARRAY_TASK_ID, _MIN, _MAX and _STEP, else SGE's SGE_TASK_ID, _FIRST, _LAST and _STEPSIZE.
// The tasks MIN, MIN + STEP, ... MAX are shards 1/N to N/N; a missing step is 1. Slurm's
// SLURM_ARRAY_TASK_COUNT, when set, must be N: an array of a list that is no one range with one
// step (--array=1,2,5) would leave shards that no task takes. A variable set to the empty text is
// taken as unset, and so is SGE's "undefined" (its value outside an array job). Throws UsageError
// naming --shard and every variable read, with its value, when this is no task of an array job
// (the hint says what to give instead) or its variables make no shard: not whole numbers, a task
// outside its range or off its step, a step of 0 or one that does not lead from MIN to MAX, MIN
// above MAX, a part of the set missing, more than the shards --shard K/N takes.
Shard array_job_shard(const Variables& variables);

}  // namespace brenvik::cli

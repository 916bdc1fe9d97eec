#pragma once

#include "cli/manifest/row_job.h"

#include <cstdint>
#include <vector>

namespace brenvik::cli {

// The worker process's side of the pool: reads batches from `commands` and runs each of their rows
// with `worker`, in order, sending every row's frames (started, ended, its console messages, byte
// counts, attempts) to `results`. A row's failure is sent as its frame, never thrown. Ends the
// process with status 0 once `commands` is closed, and with status 1 once `results` can't be written
// (the main process is gone).
// What a row worker may prepare in the worker process beside its rows: told of each batch before
// its rows run, and of each row before it runs. Either may be null. A hook must not throw.
struct RowHooks {
    void (*batch)(const std::vector<RowJob>& jobs, std::uint32_t first, std::uint32_t count) = nullptr;
    void (*row)(std::uint32_t row) = nullptr;
};

// The hooks that the workers started from now on call; none unless set.
void set_row_hooks(RowHooks hooks);

[[noreturn]] void worker_main(const std::vector<RowJob>& jobs, JobWorker worker, int commands, int results);

}  // namespace brenvik::cli

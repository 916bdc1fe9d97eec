#pragma once

#include "cli/manifest/row_job.h"

#include <vector>

namespace brenvik::cli {

// The worker process's side of the pool: reads batches from `commands` and runs each of their rows
// with `worker`, in order, sending every row's frames (started, ended, its console messages, byte
// counts, attempts) to `results`. A row's failure is sent as its frame, never thrown. Ends the
// process with status 0 once `commands` is closed, and with status 1 once `results` can't be written
// (the main process is gone).
[[noreturn]] void worker_main(const std::vector<RowJob>& jobs, JobWorker worker, int commands, int results);

}  // namespace brenvik::cli

#pragma once

#include "cli/manifest/row_job.h"
#include "cli/results/row_outcome.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace brenvik::cli {

struct PoolOutcome {
    std::size_t failed = 0;  // rows that ended with an error (a dead worker's row included)
    int interrupted_by = 0;  // SIGINT, SIGTERM, SIGHUP or SIGQUIT if the run was interrupted, else 0
};

// Told of each row once, as it ends, with its index into the jobs.
using RowEnded = std::function<void(std::uint32_t row, const RowResult& result)>;

// Consecutive rows per batch: rows / (4 * workers), rounded up.
std::size_t batch_size(std::size_t rows, std::size_t workers);

// Runs every job with `worker` on `workers` worker processes (at least 1), handing out batches of
// consecutive rows; each worker runs a batch's rows in order. Every row is attempted: a failed row
// does not end its batch. Each failure is written to standard error at once as
// "<file name> (<identifier>): <error>", the name and the identifier cut as os::console::cut does; a job
// with an error fails with it at once. A worker that dies is reported as the failure of the row it
// was running; the rest of its batch still runs on a replacement. SIGINT, SIGTERM, SIGHUP or SIGQUIT
// stops every worker (and what it started) and returns with `interrupted_by` set once no child is
// left. Console messages of the workers pass through the main process whole. The workers end with
// the main process however it ends, and when this throws, every worker is killed and reaped first.
// `ended` hears of every row that ends, at most once per row: fetched, skipped, failed or mismatch
// (as the row worker handed it back), and after an interruption each row that had started and not ended
// as interrupted; rows never started are not told of.
PoolOutcome run_pool(const std::vector<RowJob>& jobs, JobWorker worker, std::size_t workers, RowEnded ended = {});

}  // namespace brenvik::cli

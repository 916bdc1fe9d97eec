#pragma once

#include "cli/manifest/row_job.h"
#include "cli/manifest/shard.h"
#include "cli/results/failed_manifest.h"
#include "cli/results/results_file.h"
#include "cli/results/row_outcome.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brenvik::cli {

// The run's account of its rows for --results and --failed_manifest: every row gets exactly one
// status, the results line as it ends, and finish() gives the rest theirs.
class RunResults {
public:
    // Checks what is asked for (nothing when both are absent), so that a path that can't be
    // written, a results file that is the `manifest`, or one file for both, is refused before any
    // request; no file is changed yet. A failed manifest that is the manifest replaces it at the
    // end, keeping the rows of the other shards. Throws as ResultsFile and FailedManifest,
    // refuse_the_manifest and refuse_one_file.
    RunResults(const std::optional<std::string>& results, const std::optional<std::string>& failed_manifest,
              const std::string& manifest = {});

    bool wanted() const { return results_ || failed_; }

    // The run's rows: the whole manifest, of which the run takes `shard` (kept for the failed
    // manifest; for the results file, the positions of the shard's rows in it), and the jobs made
    // from the shard's rows, in order. Without keep(), the jobs are the manifest's rows. start()
    // is where the run starts: the results file gets its header.
    void keep(const Manifest& manifest, const Shard& shard = {});
    // Throws std::logic_error for jobs that are not as many as the kept rows.
    void start(const std::vector<RowJob>& jobs);

    // The row's end; a second one for the same row is ignored.
    void ended(std::uint32_t row, const RowResult& result);

    // Lines "not_started" for the rows not ended, then the failed manifest put in place. Throws as
    // FailedManifest.
    void finish();

    // False once the results file could not take a line (said once on standard error, and the run
    // went on without it).
    bool complete() const { return complete_; }

private:
    // Runs a step of the results file; a failure is said once and ends the file's part in the run.
    template <typename Step>
    void on_results(Step step);

    std::optional<ResultsFile> results_;
    std::optional<FailedManifest> failed_;
    FailedManifest::Others others_ = FailedManifest::Others::dropped;
    const std::vector<RowJob>* jobs_ = nullptr;
    std::optional<std::vector<std::size_t>> positions_;  // per job: its row's in the whole manifest, from 1
    std::vector<std::optional<RowStatus>> statuses_;
    bool complete_ = true;
};

}  // namespace brenvik::cli

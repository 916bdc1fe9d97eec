#pragma once

#include "cli/manifest/row_job.h"
#include "cli/record/failed_manifest.h"
#include "cli/record/results_file.h"
#include "cli/record/row_outcome.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brenvik::cli {

// The run's account of its rows for --results and --failed_manifest: every row gets exactly one
// status, the results line as it ends, and finish() gives the rest theirs.
class RunRecord {
public:
    // Opens what is asked for (nothing when both are absent), so that a path that can't be written
    // is refused before any request. Throws as ResultsFile and FailedManifest.
    RunRecord(const std::optional<std::string>& results, const std::optional<std::string>& failed_manifest);

    bool wanted() const { return results_ || failed_; }
    bool wants_rows() const { return failed_.has_value(); }

    // The run's rows: the manifest (kept for the failed manifest only) and the jobs made from it.
    void keep(const Manifest& manifest);
    void start(const std::vector<RowJob>& jobs);

    // The row's end; a second one for the same row is ignored.
    void ended(std::uint32_t row, const RowResult& result);

    // Lines "not_started" for the rows not ended, then the failed manifest put in place.
    void finish();

private:
    std::optional<ResultsFile> results_;
    std::optional<FailedManifest> failed_;
    const std::vector<RowJob>* jobs_ = nullptr;
    std::vector<std::optional<RowStatus>> statuses_;
};

}  // namespace brenvik::cli

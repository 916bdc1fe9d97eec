/*
 * Keeps one status per job for the run and forwards each row's end to the results file as it
 * comes. finish() gives the remaining rows not_started and then writes the failed manifest. The
 * calls go in the order: constructor, keep, start, ended any number of times, then finish.
 */
#include "cli/record/run_record.h"

namespace brenvik::cli {

RunRecord::RunRecord(const std::optional<std::string>& results, const std::optional<std::string>& failed_manifest) {
    if (results) results_.emplace(*results);
    if (failed_manifest) failed_.emplace(*failed_manifest);
}

void RunRecord::keep(const Manifest& manifest) {
    if (failed_) failed_->keep(manifest);
}

void RunRecord::start(const std::vector<RowJob>& jobs) {
    // Only the address is kept, so the jobs vector must outlive every later ended() and finish()
    // call.
    jobs_ = &jobs;
    statuses_.assign(jobs.size(), std::nullopt);
}

void RunRecord::ended(std::uint32_t row, const RowResult& result) {
    // A row out of range, or one that already has a status, is ignored.
    if (row >= statuses_.size() || statuses_[row]) return;
    statuses_[row] = result.status;
    if (results_) results_->write((*jobs_)[row], result);
}

void RunRecord::finish() {
    for (std::uint32_t row = 0; row < statuses_.size(); ++row) {
        if (!statuses_[row]) ended(row, RowResult{RowStatus::not_started});
    }
    if (!failed_) return;
    std::vector<RowStatus> statuses;
    statuses.reserve(statuses_.size());
    // After the loop above, every entry has a status, so the dereference always has a value.
    for (const auto& status : statuses_) statuses.push_back(*status);
    failed_->write(statuses);
}

}  // namespace brenvik::cli

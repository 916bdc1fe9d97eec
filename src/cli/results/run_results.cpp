#include "cli/results/run_results.h"

#include "cli/results/same_file.h"
#include "os/console.h"

#include <numeric>
#include <stdexcept>

namespace brenvik::cli {

RunResults::RunResults(const std::optional<std::string>& results, const std::optional<std::string>& failed_manifest,
                     const std::string& manifest) {
    if (!manifest.empty() && results) refuse_the_manifest("--results", *results, manifest);
    // The failed manifest may be the manifest: it is read whole before the run, and its to-do list
    // is replaced only at the end, by a rename, which is the rerun recipe with the same options.
    if (results && failed_manifest) refuse_one_file(*results, *failed_manifest);
    if (results) results_.emplace(*results);
    if (failed_manifest) failed_.emplace(*failed_manifest);
    // A shard's to-do list in the manifest's own file must still hold the other shards' rows.
    if (failed_manifest && !manifest.empty() && same_file(*failed_manifest, manifest)) {
        others_ = FailedManifest::Others::kept;
    }
}

void RunResults::keep(const Manifest& manifest, const Shard& shard) {
    if (failed_) failed_->keep(manifest, shard, others_);
    positions_ = rows_of_shard(manifest, shard);
    for (std::size_t& position : *positions_) ++position;
}

template <typename Step>
void RunResults::on_results(Step step) {
    if (!results_) return;
    try {
        step(*results_);
    } catch (const std::runtime_error& e) {
        // A full disk is no reason to stop the downloads: the rows' reports and the failed
        // manifest still tell what became of each.
        os::console::err(std::string("brenvik-cli: error: ") + e.what() +
                         "; the results file is incomplete, the run goes on without it");
        results_.reset();
        complete_ = false;
    }
}

void RunResults::start(const std::vector<RowJob>& jobs) {
    jobs_ = &jobs;
    statuses_.assign(jobs.size(), std::nullopt);
    if (!positions_) {
        positions_.emplace(jobs.size());
        std::iota(positions_->begin(), positions_->end(), std::size_t{1});
    }
    if (positions_->size() != jobs.size()) throw std::logic_error("results: the jobs are not the rows kept");
    on_results([](ResultsFile& file) { file.start(); });
}

void RunResults::ended(std::uint32_t row, const RowResult& result) {
    if (row >= statuses_.size() || statuses_[row]) return;
    statuses_[row] = result.status;
    on_results([&](ResultsFile& file) { file.write((*jobs_)[row], result, (*positions_)[row]); });
}

void RunResults::finish() {
    for (std::uint32_t row = 0; row < statuses_.size(); ++row) {
        if (!statuses_[row]) ended(row, RowResult{RowStatus::not_started});
    }
    if (!failed_) return;
    std::vector<RowStatus> statuses;
    statuses.reserve(statuses_.size());
    for (const auto& status : statuses_) statuses.push_back(*status);
    failed_->write(statuses);
}

}  // namespace brenvik::cli

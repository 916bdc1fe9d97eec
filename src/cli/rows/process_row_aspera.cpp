#include "cli/rows/process_row_aspera.h"

#include "aspera/aspera_api.h"
#include "cli/manifest/row_job.h"
#include "cli/rows/attempts.h"
#include "cli/rows/row_steps.h"
#include "cli/rows/session.h"
#include "net/http.h"
#include "util/checksum.h"
#include "util/report.h"

#include <optional>

namespace brenvik::cli {

namespace {

// Only the MD5 tells an Aspera file complete: the tool gives no size before it runs.
std::optional<RowOutcome> found_complete(const RowJob& job, const RowFile& row) {
    if (!job.run->checks.skip_existing || !job.run->checksum_check) return std::nullopt;
    const auto found = complete_file(row.local_path, std::nullopt, true, job.checksum);
    if (!found) return std::nullopt;
    return report_row(job, {RowStatus::skipped, found->bytes, found->md5}, util::checksum_result::aspera_mismatch);
}

// Runs the tool into the row directory, again while the failure can be cured. A failed run or a
// refused system ends the row here: a file left by an earlier run must never be checked and
// reported as if it had just arrived.
void transfer(const RowJob& job, const RowFile& row) {
    const RunSettings& run = *job.run;
    api::User user = with_current_token(run.user);
    aspera::AsperaApi aspera(user, run.config, net::process_client(run.config.http));
    RowRecovery recovery(job);
    for (;;) {
        // The output of a run that will be tried again is held back: the last run's is what counts.
        aspera.failed_runs = recovery.attempts_left() ? aspera::FailureOutput::held_back : aspera::FailureOutput::shown;
        try {
            const aspera::TransferOutcome outcome =
                aspera.download_using_aspera(job.file_path, row.directory, recovery.recoverable());
            if (outcome.transferred) return;
            throw RowError(outcome.failure, outcome.ran ? net::Remedy::wait : net::Remedy::none);
        } catch (const std::exception& e) {
            if (recovery.after(e, user) == RowRecovery::Next::give_up) throw;
        }
    }
}

}  // namespace

RowOutcome run_aspera_job(const RowJob& job) {
    const RowFile row = prepare_row_file(job.run->output_directory, job.file_path, job.file_name);
    if (std::optional<RowOutcome> skipped = found_complete(job, row)) return std::move(*skipped);
    transfer(job, row);
    const std::string received = job.run->checksum_check ? util::generate_file_checksum(row.local_path, "md5") : "";
    return report_row(job, {RowStatus::fetched, size_on_disk(row.local_path), received},
                      util::checksum_result::aspera_mismatch);
}

void process_row_aspera(api::User user, const std::string& uuid, const std::string& file_name,
                        const std::string& file_path, const std::string& checksum, const std::string& output_directory,
                        bool checksum_check) {
    (void)run_aspera_job(
        seven_value_job(std::move(user), uuid, file_name, file_path, checksum, output_directory, checksum_check));
}

}  // namespace brenvik::cli

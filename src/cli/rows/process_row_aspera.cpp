#include "cli/rows/process_row_aspera.h"

#include "aspera/aspera_api.h"
#include "cli/manifest/row_job.h"
#include "cli/rows/attempts.h"
#include "cli/rows/row_steps.h"
#include "cli/rows/session.h"
#include "net/http.h"
#include "util/checksum.h"
#include "util/report.h"

namespace brenvik::cli {

RowOutcome run_aspera_job(const RowJob& job) {
    const RunSettings& run = *job.run;
    const bool checksum_check = run.checksum_check;
    const std::string& file_path = job.file_path;
    const RowFile row = prepare_row_file(run.output_directory, file_path, job.file_name);
    // Only the MD5 tells an Aspera file complete: the tool gives no size before it runs.
    if (run.checks.skip_existing && checksum_check) {
        if (const auto found = complete_file(row.local_path, std::nullopt, true, job.checksum)) {
            return report_row(job, {RowStatus::skipped, found->bytes, found->md5},
                              util::checksum_result::aspera_mismatch);
        }
    }
    api::User user = run.user;
    use_current_token(user);
    aspera::AsperaApi aspera(user, run.config, net::process_client(run.config.http));
    RowRecovery recovery(job);
    for (;;) {
        aspera.recoverable = recovery.recoverable();
        // The output of a run that will be tried again is held back: the last run's is what counts.
        aspera.failed_runs = recovery.attempts_left() ? aspera::FailureOutput::held_back : aspera::FailureOutput::shown;
        try {
            // A failed run or a refused system ends the row here: a file left by an earlier run
            // must never be checked and reported as if it had just arrived.
            const aspera::TransferOutcome outcome = aspera.download_using_aspera(file_path, row.directory);
            if (outcome.transferred) break;
            throw RowError(outcome.failure, outcome.ran ? net::Remedy::wait : net::Remedy::none);
        } catch (const std::exception& e) {
            if (recovery.after(e, user) == RowRecovery::Next::give_up) throw;
        }
    }

    const std::string received = checksum_check ? util::generate_file_checksum(row.local_path, "md5") : "";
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

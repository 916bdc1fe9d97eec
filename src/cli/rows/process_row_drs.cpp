#include "cli/rows/process_row_drs.h"

#include "cli/manifest/row_job.h"
#include "cli/rows/attempts.h"
#include "cli/rows/row_steps.h"
#include "cli/rows/session.h"
#include "drs/drs_api.h"
#include "net/http.h"
#include "util/digest_thread.h"
#include "util/report.h"

#include <optional>

namespace brenvik::cli {

namespace {

// What the attempts of one row have found out and may reuse: the record and the download URL.
struct Found {
    std::optional<drs::DrsObject> record;
    std::optional<std::string> url;
    bool refetched_whole = false;
    bool looked_at_target = false;  // --skip_existing: the target is compared with the record once
};

}  // namespace

RowOutcome run_drs_job(const RowJob& job) {
    const RunSettings& run = *job.run;
    const std::string& checksum = job.checksum;
    const bool checksum_check = run.checksum_check;
    const RowFile row = prepare_row_file(run.output_directory, job.file_path, job.file_name);
    api::User user = run.user;
    use_current_token(user);
    drs::DrsApi drs(user, job.uuid, run.config.endpoints, net::process_client(run.config.http));
    RowRecovery recovery(job);
    Found progress;
    for (;;) {
        drs.recoverable = recovery.recoverable();
        try {
            if (!progress.record) progress.record = drs.get_record();
            if (run.checks.skip_existing && !progress.looked_at_target) {
                progress.looked_at_target = true;
                const auto found = complete_file(row.local_path, progress.record->size, checksum_check, checksum);
                if (found) {
                    return report_row(job, {RowStatus::skipped, found->bytes, found->md5},
                                      util::checksum_result::drs_mismatch);
                }
            }
            if (!progress.url) progress.url = drs.get_download_url(*progress.record);
            const std::uint64_t size = progress.record->size;
            // The MD5 is taken from the bytes as they stream to disk, on a thread beside the
            // download: the same digest as reading the file back, without the second read.
            std::optional<util::DigestThread> md5;
            if (checksum_check) md5.emplace("md5");
            const drs::Fetch fetch{md5 ? &*md5 : nullptr,
                                   run.checks.verify_size ? std::optional<std::uint64_t>(size) : std::nullopt, size,
                                   run.retries > 0};
            drs::PartFile part = run.connections > 1 && size >= run.config.segment_min_size
                                     ? drs.fetch_drs_file_in_segments(*progress.url, row.local_path, fetch,
                                                                      run.connections, recovery.segment_retry())
                                     : drs.fetch_drs_file(*progress.url, row.local_path, fetch);
            const std::string received = md5 ? md5->hex() : std::string();
            // The digest is known before the rename: bytes that arrived wrong never replace a file
            // that may be the right one.
            const bool mismatch = checksum_mismatch(job, received);
            if (mismatch && !progress.refetched_whole) {
                // Resumed bytes may hold a bad beginning; a file fetched whole in one go tells
                // whether the manifest's MD5 is what is wrong.
                progress.refetched_whole = true;
                if (part.resumed()) {
                    part.discard();
                    continue;
                }
            }
            std::string kept;
            if (!part.commit(mismatch ? drs::Existing::keep : drs::Existing::replace)) {
                kept = "; '" + row.local_path + "' was left as it was";
                if (part.size() > 0) kept += ", what arrived is in '" + part.path() + "'";
            }
            return report_row(job, {RowStatus::fetched, part.size(), received}, util::checksum_result::drs_mismatch,
                              kept);
        } catch (const std::exception& e) {
            const RowRecovery::Next next = recovery.after(e, user);
            if (next == RowRecovery::Next::give_up) throw;
            if (next == RowRecovery::Next::again_with_new_url) progress.url.reset();
        }
    }
}

void process_row_drs(api::User user, const std::string& uuid, const std::string& file_name,
                     const std::string& file_path, const std::string& checksum, const std::string& output_directory,
                     bool checksum_check) {
    (void)run_drs_job(
        seven_value_job(std::move(user), uuid, file_name, file_path, checksum, output_directory, checksum_check));
}

}  // namespace brenvik::cli

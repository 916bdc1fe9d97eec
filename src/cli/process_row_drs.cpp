#include "cli/process_row_drs.h"

#include "cli/row_job.h"
#include "cli/row_steps.h"
#include "drs/drs_api.h"
#include "net/http.h"
#include "util/digest_thread.h"
#include "util/report.h"

#include <optional>

namespace brenvik::cli {

void process_row_drs(api::User user, const std::string& uuid, const std::string& file_name,
                     const std::string& file_path, const std::string& checksum, const std::string& output_directory,
                     bool checksum_check, const RowContext& context) {
    const RowFile row = prepare_row_file(output_directory, file_path, file_name);
    drs::DrsApi drs(user, uuid, context.config.endpoints, net::process_client(context.config.http));

    // The MD5 is taken from the bytes as they stream to disk, on a thread beside the download: the
    // same digest as reading the file back, without the second read.
    std::optional<util::DigestThread> md5;
    if (checksum_check) md5.emplace("md5");
    drs::PartFile part = drs.fetch_file_using_drs(row.local_path, md5 ? &*md5 : nullptr, context.checks.verify_size);
    const std::string received = md5 ? md5->hex() : std::string();
    // The digest is known before the rename: bytes that arrived wrong never replace a file that
    // may be the right one.
    const bool mismatch = checksum_check && received != checksum;
    std::string kept;
    if (!part.commit(mismatch ? drs::Existing::keep : drs::Existing::replace)) {
        kept = "; '" + row.local_path + "' was left as it was";
        if (part.size() > 0) kept += ", what arrived is in '" + part.path() + "'";
    }
    report_row(file_name, uuid, checksum_check, checksum, received, util::checksum_result::drs_mismatch, kept);
}

void run_drs_job(const RowJob& job) {
    const RunSettings& run = *job.run;
    process_row_drs(run.user, job.uuid, job.file_name, job.file_path, job.checksum, run.output_directory,
                    run.checksum_check, RowContext{run.config, run.checks});
}

}  // namespace brenvik::cli

#include "cli/process_row_drs.h"

#include "cli/row_job.h"
#include "cli/row_steps.h"
#include "drs/drs_api.h"
#include "util/digest_thread.h"
#include "util/report.h"

#include <optional>
#include <type_traits>

namespace brenvik::cli {

static_assert(std::is_same_v<decltype(&process_row_drs), RowWorker>);

void process_row_drs(api::User user, const std::string& uuid, const std::string& file_name,
                     const std::string& file_path, const std::string& checksum,
                     const std::string& output_directory, bool checksum_check) {
    const RowFile row = prepare_row_file(output_directory, file_path, file_name);
    drs::DrsApi drs(user, uuid);

    // The MD5 is taken from the bytes as they stream to disk, on a thread beside the download: the
    // same digest as reading the file back, without the second read.
    std::optional<util::DigestThread> md5;
    if (checksum_check) md5.emplace("md5");
    drs.download_file_using_drs(row.local_path, md5 ? &*md5 : nullptr);
    report_row(file_name, uuid, checksum_check, checksum, md5 ? md5->hex() : std::string(),
               util::checksum_result::drs_mismatch);
}

}  // namespace brenvik::cli

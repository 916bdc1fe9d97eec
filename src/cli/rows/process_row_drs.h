#pragma once

#include "api/user.h"
#include "cli/manifest/row_job.h"

#include <string>

namespace brenvik::cli {

// The row worker of DRS runs. Fetches the object `uuid` into <row directory of file_path>/<file_name>;
// with `checksum_check`, compares the MD5 of the received bytes with `checksum` exactly; then
// prints the download report. Throws, before anything is fetched, for a file name that is empty,
// absolute, holds a NUL or a ".." component, or names a directory; throws if the row directory
// can't be made, for every DRS failure (with `context.checks.verify_size`, a body of another size than the
// record's), and after the report for a checksum mismatch. A mismatching file is put in place only
// where no file was: one already there is left as it was, and the new bytes stay in the .part file.
void process_row_drs(api::User user, const std::string& uuid, const std::string& file_name,
                     const std::string& file_path, const std::string& checksum, const std::string& output_directory,
                     bool checksum_check, const RowContext& context);

// process_row_drs with the values of `job`.
void run_drs_job(const RowJob& job);

}  // namespace brenvik::cli

#pragma once

#include "api/user.h"
#include "cli/manifest/row_job.h"
#include "cli/results/row_outcome.h"

#include <string>

namespace brenvik::cli {

// The row worker of DRS runs. Fetches the object `job.uuid` into <row directory of
// file_path>/<file_name>; with --checksum, compares the MD5 of the received bytes with the row's
// checksum exactly; then prints the download report and hands back the row's outcome, a checksum
// mismatch included. Throws, before anything is fetched, for a file name that is empty, absolute,
// holds a NUL or a ".." component, or names a directory; throws if the row directory can't be
// made, and for every DRS failure (with --verify_size, a body of another size than the record's).
// A mismatching file is put in place only where no file was: one already there is left as it was,
// and the new bytes stay in the .part file.
RowOutcome run_drs_job(const RowJob& job);

// run_drs_job with the seven values of a row (see seven_value_job): a mismatch is reported, and
// is no failure here. Throws as run_drs_job does.
void process_row_drs(api::User user, const std::string& uuid, const std::string& file_name,
                     const std::string& file_path, const std::string& checksum, const std::string& output_directory,
                     bool checksum_check);

}  // namespace brenvik::cli

#pragma once

#include "api/user.h"
#include "cli/manifest/row_job.h"
#include "cli/results/row_outcome.h"

#include <string>

namespace brenvik::cli {

// The row worker of Aspera runs. Has the transfer tool fetch `job.file_path` into its row
// directory, where the tool names the file; with --checksum, compares the MD5 of
// <row directory>/<file_name> with the row's checksum exactly; then prints the download report
// and hands back the row's outcome, a checksum mismatch included. Throws (a cli::RowError or the
// transfer's own error), before anything is requested, for a file name that is empty, absolute,
// holds a NUL or a ".." component, or names a directory; throws if the row directory can't be
// made, when there is no transfer token, when the tool fails or the operating system is refused
// (after their messages, with no report), and when the file can't be read for the checksum.
RowOutcome run_aspera_job(const RowJob& job);

// run_aspera_job with the seven values of a row (see seven_value_job): a mismatch is reported,
// and is no failure here. Throws as run_aspera_job does.
void process_row_aspera(api::User user, const std::string& uuid, const std::string& file_name,
                        const std::string& file_path, const std::string& checksum, const std::string& output_directory,
                        bool checksum_check);

}  // namespace brenvik::cli

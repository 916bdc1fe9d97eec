#pragma once

#include "api/user.h"

#include <string>

namespace brenvik::cli {

// The row worker of DRS runs (a cli::RowWorker). Fetches the object `uuid` into
// <row directory of file_path>/<file_name>; with `checksum_check`, compares the MD5 of the received
// bytes with `checksum` exactly; then prints the download report. Throws, before anything is
// fetched, for a file name that is empty, absolute, holds a NUL or a ".." component, or names a
// directory; throws if the row directory can't be made, for every DRS failure, and after the
// report for a checksum mismatch.
void process_row_drs(api::User user, const std::string& uuid, const std::string& file_name,
                     const std::string& file_path, const std::string& checksum,
                     const std::string& output_directory, bool checksum_check);

}  // namespace brenvik::cli

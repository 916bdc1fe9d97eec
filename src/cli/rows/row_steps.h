#pragma once

#include "api/user.h"
#include "cli/manifest/row_job.h"
#include "cli/results/row_outcome.h"
#include "drs/drs_object.h"
#include "net/retry.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brenvik::cli {

// A row's file did not arrive as it should: a file name that can't be used, a row directory that
// can't be made, a checksum that does not match.
class RowError : public net::Failure {
public:
    using net::Failure::Failure;
};

struct RowFile {
    std::string directory;   // the row directory
    std::string local_path;  // directory + "/" + file name
};

// Checks `file_name` (not empty, not absolute, no NUL, no ".." component, not a directory name), so
// the file stays inside its row directory, then creates the row directory. Throws RowError, or
// util::PathError for a ".." in the remote path; nothing is created for a refused name.
RowFile prepare_row_file(const std::string& output_directory, const std::string& file_path,
                         const std::string& file_name);

// A file found complete where a row would put its own.
struct CompleteFile {
    std::uint64_t bytes;
    std::string md5;  // empty unless checked
};

// The size of the regular file at `path` itself (a link there is not followed); nothing when
// there is none.
std::optional<std::uint64_t> size_on_disk(const std::string& path);

// The file at `path` when it is known to be complete: a regular file of the running user's with
// one link (a symbolic link there never is one, whatever it points at, nor a hard link or another
// user's file, which someone else could change), of `size` bytes when a size is given, and with
// `checksum_check`, whose MD5 equals `expected` (one read of the file, only once the size fits). Nothing for a file that is missing or does not match. Throws
// util::ChecksumError naming the file when it can't be read. With `record` checksums, the file
// must match them too, as checksum_disagreement() judges, in the same read.
std::optional<CompleteFile> complete_file(const std::string& path, std::optional<std::uint64_t> size,
                                          bool checksum_check, const std::string& expected,
                                          const std::vector<drs::RecordChecksum>& record = {});

// With --checksum, whether `received` differs from the row's checksum: only an exact match is one.
bool checksum_mismatch(const RowJob& job, const std::string& received);

// Prints the row's report with "Not Performed" (no check), "Successful" (`file.md5` equals the
// row's checksum exactly) or `mismatch_text`, and returns the row's outcome: `file` as it is, or
// for a mismatch, with status mismatch and the error "checksum mismatch: expected <checksum>, got
// <md5>" then `mismatch_note` (what became of the files), which makes the row a failed file.
RowOutcome report_row(const RowJob& job, RowOutcome file, const char* mismatch_text,
                      const std::string& mismatch_note = "");

// As report_row, with the mismatch already judged: `disagreement` (with --checksum) is the error's
// text before `mismatch_note`, nothing when every checksum matched.
RowOutcome report_checked_row(const RowJob& job, RowOutcome file, const std::optional<std::string>& disagreement,
                              const char* mismatch_text, const std::string& mismatch_note = "");

// The job of the seven values that the row workers' named interface takes: a row of a run with no
// option but --checksum, with the configuration that start-up loads. Throws config::ConfigError
// as config::load does.
RowJob seven_value_job(api::User user, const std::string& uuid, const std::string& file_name,
                       const std::string& file_path, const std::string& checksum, const std::string& output_directory,
                       bool checksum_check);

}  // namespace brenvik::cli

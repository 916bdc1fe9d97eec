#pragma once

#include "net/retry.h"

#include <cstdint>
#include <optional>
#include <string>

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
// util::ChecksumError naming the file when it can't be read.
std::optional<CompleteFile> complete_file(const std::string& path, std::optional<std::uint64_t> size,
                                          bool checksum_check, const std::string& expected);

// Prints the row's report with "Not Performed" (no check), "Successful" (`received` equals
// `expected` exactly) or `mismatch_text`; then throws RowError for a mismatch, which makes the row
// a failed file. `mismatch_note` ends the mismatch's message (what became of the files).
void report_row(const std::string& file_name, const std::string& uuid, bool checksum_check, const std::string& expected,
                const std::string& received, const char* mismatch_text, const std::string& mismatch_note = "");

}  // namespace brenvik::cli

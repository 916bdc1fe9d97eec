#include "cli/results/results_file.h"

#include "cli/manifest/tsv_line.h"
#include "drs/object_address.h"
#include "os/file_io.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace brenvik::cli {

namespace {

std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", seconds);
    return text;
}

[[noreturn]] void fail(const std::string& path) {
    throw std::runtime_error("--results: '" + path + "' can't be written: " + std::strerror(errno));
}

// Whether a file can be created at `path`: one is made there and taken away at once.
void check_creatable(const std::string& path) {
    const os::Fd probe(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!probe && errno == EEXIST) return;  // a dangling link: the open at the start creates its target
    if (!probe) fail(path);
    ::unlink(path.c_str());
}

}  // namespace

// In a function: the check's tables are built from it at their start too.
const std::vector<std::string>& results_columns() {
    static const std::vector<std::string> header{"status", "identifier", "file_name", "path",  "bytes",
                                                 "md5",    "attempts",   "seconds",   "error", "position"};
    return header;
}

// A file already there is opened for writing and kept open, unchanged, until start().
ResultsFile::ResultsFile(std::string path) : path_(std::move(path)) {
    // A pipe that nobody reads would hold the run at its start for good: ENXIO instead.
    fd_.reset(::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd_ && errno != ENOENT) fail(path_);
    if (!fd_) {
        check_creatable(path_);
        return;
    }
    const int flags = ::fcntl(fd_.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd_.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) fail(path_);
}

// Only a regular file is emptied: a device or a pipe (/dev/null, a FIFO) has nothing to empty.
void ResultsFile::start() {
    struct stat info {};
    if (!fd_) {
        fd_.reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
        if (!fd_) fail(path_);
    } else if (::fstat(fd_.get(), &info) == 0 && S_ISREG(info.st_mode) && ::ftruncate(fd_.get(), 0) != 0) {
        fail(path_);
    }
    put(tsv_line(results_columns()));
}

void ResultsFile::write(const RowJob& job, const RowResult& result, std::size_t position) {
    put(tsv_line({std::string(status_name(result.status)), drs::shown_identifier(job.uuid), job.file_name, job.file_path,
                  result.bytes ? std::to_string(*result.bytes) : std::string(), result.md5,
                  std::to_string(result.attempts), seconds_text(result.seconds), result.error,
                  std::to_string(position)}));
}

// One write(2) per line: the kernel puts it in the file whole, so a killed run leaves no half line.
void ResultsFile::put(const std::string& line) {
    const os::Written written = os::write_all(fd_.get(), line);
    if (written) {
        whole_ += written.count;
        return;
    }
    // A full disk can take half a line: cut it off, so that the file still holds whole lines only.
    if (written.count > 0) (void)::ftruncate(fd_.get(), static_cast<off_t>(whole_));
    errno = written.error;
    fail(path_);
}

}  // namespace brenvik::cli

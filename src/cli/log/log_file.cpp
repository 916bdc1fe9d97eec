#include "cli/log/log_file.h"

#include "cli/results/same_file.h"
#include "cli/usage_error.h"
#include "os/console.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brenvik::cli::log {

namespace {

[[noreturn]] void refuse(const std::string& path, const std::string& why) {
    throw UsageError("argument --log: '" + os::console::cut(path) + "' " + why);
}

void refuse_others(const std::string& path, const std::vector<LogFile::Other>& others) {
    for (const LogFile::Other& other : others) {
        if (!same_file(path, other.path) && place_of(path) != place_of(other.path)) continue;
        refuse(path, "is " + other.what + " ('" + os::console::cut(other.path) + "'): name another file");
    }
}

}  // namespace

LogFile::LogFile(std::string path, const std::vector<Other>& others) : path_(std::move(path)) {
    if (path_.empty()) refuse(path_, "is no file name");
    refuse_others(path_, others);
    // O_NONBLOCK: a pipe that nobody reads is refused (ENXIO) instead of holding the run for good.
    fd_.reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_CLOEXEC, 0666));
    if (!fd_ && errno == EISDIR) refuse(path_, "is a directory");
    if (!fd_) refuse(path_, std::string("can't be written: ") + std::strerror(errno));
    const int flags = ::fcntl(fd_.get(), F_GETFL);
    struct stat info {};
    if (flags < 0 || ::fcntl(fd_.get(), F_SETFL, flags & ~O_NONBLOCK) != 0 || ::fstat(fd_.get(), &info) != 0) {
        refuse(path_, std::string("can't be written: ") + std::strerror(errno));
    }
    // A reader that stops reading would hold every write, and with it the run.
    if (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode)) refuse(path_, "is a pipe or socket: name a file");
    regular_ = S_ISREG(info.st_mode);
}

bool LogFile::put(std::string_view line) {
    ssize_t n;
    do {
        n = ::write(fd_.get(), line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(line.size())) return true;
    const int error = n < 0 ? errno : ENOSPC;  // a short write to a file: the disk is full
    // Appended, the part written is the file's end: cut there, whoever else appends to the file.
    struct stat info {};
    if (n > 0 && regular_ && ::fstat(fd_.get(), &info) == 0 && info.st_size >= n) {
        (void)::ftruncate(fd_.get(), info.st_size - n);
    }
    errno = error;
    return false;
}

}  // namespace brenvik::cli::log

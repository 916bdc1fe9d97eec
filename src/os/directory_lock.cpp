#include "os/directory_lock.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brenvik::os {

namespace {

constexpr std::string_view lock_name = ".brenvik.lock";

std::string lock_path(const std::string& directory) {
    std::string path = directory.empty() ? "." : directory;
    if (path.back() != '/') path += '/';
    return path.append(lock_name);
}

bool past(std::chrono::steady_clock::time_point deadline) { return std::chrono::steady_clock::now() >= deadline; }

}  // namespace

DirectoryLock::DirectoryLock(const std::string& directory, std::chrono::milliseconds bound)
    : path_(lock_path(directory)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    // A lock taken on a file its maker removed meanwhile excludes nobody: taken again on the new one.
    while (open_file(deadline)) {
        if (!take(deadline, bound)) {
            fd_.reset();
            return;
        }
        if (still_named()) return;
        fd_.reset();
    }
}

DirectoryLock::~DirectoryLock() {
    // Removed while still held, so that whoever waits on it finds it gone and makes a new one.
    if (made_ && fd_ && named_here()) ::unlink(path_.c_str());
}

// Makes the lock file, or opens the one there; false where neither can be done.
bool DirectoryLock::open_file(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        fd_.reset(::open(path_.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        made_ = static_cast<bool>(fd_);
        if (fd_) return true;
        if (errno != EEXIST) return false;
        fd_.reset(::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (fd_) return true;
        if (errno != ENOENT || past(deadline)) return false;  // else removed between the two opens
    }
}

// Takes the lock; false where the file system has none or a signal came (the pool stopping this
// worker). Throws LockTimeout once `deadline` has passed.
bool DirectoryLock::take(std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds bound) {
    // Steps under the lock take microseconds: the first waits are short.
    long pause_ns = 100'000;
    for (;;) {
        if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK) return false;
        if (past(deadline)) {
            throw LockTimeout("'" + path_ + "' is held by another process; waited " +
                              std::to_string(bound.count()) + " ms for it");
        }
        const timespec pause{0, pause_ns};
        if (::nanosleep(&pause, nullptr) != 0) return false;
        pause_ns = std::min(pause_ns * 2, 20'000'000L);
    }
}

bool DirectoryLock::still_named() {
    struct stat held {};
    if (::fstat(fd_.get(), &held) != 0) return true;  // nothing to compare: hold what there is
    device_ = held.st_dev;
    inode_ = held.st_ino;
    return named_here();
}

bool DirectoryLock::named_here() const {
    struct stat named {};
    return ::lstat(path_.c_str(), &named) == 0 && named.st_dev == device_ && named.st_ino == inode_;
}

}  // namespace brenvik::os

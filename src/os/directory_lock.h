#pragma once

#include "os/fd.h"

#include <chrono>
#include <stdexcept>
#include <string>
#include <sys/types.h>

namespace brenvik::os {

// Another process held a directory's lock for longer than the wait allowed.
class LockTimeout : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An exclusive lock among this program's processes, held while the object lives, so that short
// steps on a directory's entries (replace a name, check and rename it) don't interleave. It is a
// flock(2) on a file of its own in the directory, ".brenvik.lock", made for the while and removed
// after; not on the directory itself, which a user may hold for the whole run
// (`flock out brenvik-cli ...`). A lock file someone else holds is waited for at most `bound`,
// then LockTimeout names it. Where the lock file can't be made or opened, or the file system has
// no such locks, it holds nothing: the steps then run as they would without it.
class DirectoryLock {
public:
    static constexpr std::chrono::milliseconds default_bound{30000};

    explicit DirectoryLock(const std::string& directory, std::chrono::milliseconds bound = default_bound);
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;
    ~DirectoryLock();  // closing the descriptor releases the lock

private:
    bool open_file(std::chrono::steady_clock::time_point deadline);
    bool take(std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds bound);
    bool still_named();
    bool named_here() const;

    std::string path_;
    Fd fd_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    bool made_ = false;  // made by this lock: its to remove
};

}  // namespace brenvik::os

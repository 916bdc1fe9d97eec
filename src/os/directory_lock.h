#pragma once

#include "os/fd.h"

#include <string>

namespace brenvik::os {

// An exclusive flock(2) on a directory, held while the object lives, so that short steps on its
// entries (replace a name, check and rename it) by different processes don't interleave. Where the
// directory can't be opened or the file system has no such locks, it holds nothing: the steps then
// run as they would without it.
class DirectoryLock {
public:
    explicit DirectoryLock(const std::string& directory);
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;
    ~DirectoryLock() = default;  // closing the descriptor releases the lock

private:
    Fd fd_;
};

}  // namespace brenvik::os

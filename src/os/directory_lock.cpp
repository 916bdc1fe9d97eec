#include "os/directory_lock.h"

#include <fcntl.h>
#include <sys/file.h>

namespace brenvik::os {

DirectoryLock::DirectoryLock(const std::string& directory)
    : fd_(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    // No retry on EINTR: a signal here is the pool stopping this worker.
    if (fd_ && ::flock(fd_.get(), LOCK_EX) != 0) fd_.reset();
}

}  // namespace brenvik::os

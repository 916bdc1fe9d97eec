/*
 * Fd owns one descriptor, and reset closes the old one before holding the new. make_pipe wraps
 * both pipe2 ends in Fd objects, and ensure_standard_descriptors fills any closed descriptor from
 * 0 to 2 with /dev/null.
 */
#include "os/fd.h"

#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace brenvik::os {

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

void Fd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

Pipe make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

void ensure_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        // Only a failure with EBADF marks a closed descriptor; an open one, or any other error, is
        // left alone.
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // open returns the lowest free descriptor: this one.
        const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) ::close(opened);
    }
}

}  // namespace brenvik::os

#include "os/reserve.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/statvfs.h>

namespace brenvik::os {

Reservation reserve(int fd, std::uint64_t offset, std::uint64_t size, Length length) {
    if (size == 0) return {};
    // Not posix_fallocate: where the file system can't reserve, it writes zeros over the whole
    // range, which costs what the download itself costs and, kept in length, would pass for bytes.
    const int mode = length == Length::kept ? FALLOC_FL_KEEP_SIZE : 0;
    for (;;) {
        if (::fallocate(fd, mode, static_cast<off_t>(offset), static_cast<off_t>(size)) == 0) return {};
        if (errno == EINTR) continue;  // a long allocation cut short by a signal: what it did stays
        if (errno == EOPNOTSUPP || errno == ENOSYS) return Reservation{false, 0};
        return Reservation{true, errno};
    }
}

std::optional<std::uint64_t> free_space(int fd) {
    struct statvfs st {};
    if (::fstatvfs(fd, &st) != 0 || st.f_frsize == 0) return std::nullopt;
    return std::uint64_t{st.f_bavail} * st.f_frsize;
}

}  // namespace brenvik::os

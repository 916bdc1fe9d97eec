/*
 * Wraps read, pread, write and pwrite in loops that retry EINTR and carry on after short
 * transfers. read_some is the single read step: read_full_from repeats it until the buffer fills
 * or the input ends, and read_pieces repeats it until the end. An optional offset picks the
 * positional call. Reads throw ReadError, while write_all_from returns the count written and the
 * refusing errno.
 */
#include "os/file_io.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace brenvik::os {

namespace {

// One read (at `at` of a file, if given), retried when a signal cut it short before it read anything.
std::size_t read_some(int fd, std::span<char> buffer, std::optional<std::uint64_t> at = std::nullopt) {
    for (;;) {
        const ssize_t n = at ? ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(*at))
                             : ::read(fd, buffer.data(), buffer.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) throw ReadError(errno, std::generic_category(), "read");
    }
}

std::size_t read_full_from(int fd, std::span<char> buffer, std::optional<std::uint64_t> at) {
    std::size_t got = 0;
    // Stops when the buffer is full or a read returns 0 at the end. A pipe giving "ab" then "cde"
    // to a 6-byte buffer yields 2, then 3, then a read for the sixth byte.
    for (std::size_t n; got < buffer.size() && (n = read_some(fd, buffer.subspan(got), at)) > 0;) {
        got += n;
        // Advances the offset, so the next pread continues after the bytes just read.
        if (at) *at += n;
    }
    return got;
}

Written write_all_from(int fd, std::string_view data, std::optional<std::uint64_t> at) {
    Written written;
    while (written.count < data.size()) {
        const char* rest = data.data() + written.count;
        const std::size_t left = data.size() - written.count;
        // The offset itself is never advanced here; each pwrite starts at it plus the count
        // written so far.
        const ssize_t n = at ? ::pwrite(fd, rest, left, static_cast<off_t>(*at + written.count))
                             : ::write(fd, rest, left);
        if (n >= 0) {
            written.count += static_cast<std::size_t>(n);
        } else if (errno != EINTR) {
            written.error = errno;
            break;
        }
    }
    return written;
}

}  // namespace

void read_pieces(int fd, std::span<char> buffer, const std::function<void(std::string_view)>& take) {
    // Each piece views `buffer`, which the next read overwrites, so `take` must copy whatever it
    // keeps.
    for (std::size_t n; (n = read_some(fd, buffer)) > 0;) take(std::string_view(buffer.data(), n));
}

std::size_t read_full(int fd, std::span<char> buffer) { return read_full_from(fd, buffer, std::nullopt); }

std::size_t read_full_at(int fd, std::span<char> buffer, std::uint64_t offset) {
    return read_full_from(fd, buffer, offset);
}

Written write_all(int fd, std::string_view data) { return write_all_from(fd, data, std::nullopt); }

Written write_all_at(int fd, std::string_view data, std::uint64_t offset) { return write_all_from(fd, data, offset); }

void start_writeback(int fd) {
#ifdef __linux__
    (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#else
    (void)fd;
#endif
}

}  // namespace brenvik::os

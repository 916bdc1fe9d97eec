#include "os/file_io.h"

#include <cerrno>
#include <unistd.h>

namespace brenvik::os {

namespace {

// One read, retried when a signal cut it short before it read anything.
std::size_t read_some(int fd, std::span<char> buffer) {
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) throw ReadError(errno, std::generic_category(), "read");
    }
}

}  // namespace

void read_pieces(int fd, std::span<char> buffer, const std::function<void(std::string_view)>& take) {
    for (std::size_t n; (n = read_some(fd, buffer)) > 0;) take(std::string_view(buffer.data(), n));
}

std::size_t read_full(int fd, std::span<char> buffer) {
    std::size_t got = 0;
    for (std::size_t n; got < buffer.size() && (n = read_some(fd, buffer.subspan(got))) > 0;) got += n;
    return got;
}

Written write_all(int fd, std::string_view data) {
    Written written;
    while (written.count < data.size()) {
        const ssize_t n = ::write(fd, data.data() + written.count, data.size() - written.count);
        if (n >= 0) {
            written.count += static_cast<std::size_t>(n);
        } else if (errno != EINTR) {
            written.error = errno;
            break;
        }
    }
    return written;
}

}  // namespace brenvik::os

/*
 * Reads the manifest file again through its own descriptor, in 256 KiB blocks, and hands the lines
 * [first, end) to a callback. position_, filled_ and line_ survive between calls, so each copy
 * continues where the last one stopped. Lines already passed are not read again, so calls have to
 * ask for ranges in increasing order.
 */
#include "cli/record/manifest_lines.h"

#include "os/file_io.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <system_error>

namespace brenvik::cli {

namespace {

std::runtime_error cant_read(const std::string& path, int error) {
    return std::runtime_error("can't read the manifest '" + path +
                              "' again: " + std::system_category().message(error));
}

}  // namespace

ManifestLines::ManifestLines(std::string path)
    : path_(std::move(path)), fd_(::open(path_.c_str(), O_RDONLY | O_CLOEXEC)), buffer_(256 * 1024) {
    // errno is still the one set by the failed open.
    if (!fd_) throw cant_read(path_, errno);
}

void ManifestLines::copy(std::size_t first, std::size_t end, const std::function<void(std::string_view)>& take) {
    char last = '\n';
    // An end of 0 means to the end of the file.
    while (end == 0 || line_ < end) {
        if (position_ == filled_) {
            try {
                filled_ = os::read_full(fd_.get(), buffer_);
            } catch (const os::ReadError& e) {
                throw cant_read(path_, e.code().value());
            }
            position_ = 0;
            if (filled_ == 0) break;
        }
        const char* start = buffer_.data() + position_;
        const auto* line_end = static_cast<const char*>(std::memchr(start, '\n', filled_ - position_));
        // n includes the newline; a line cut by the buffer's end is handed out in pieces, and
        // line_ advances only on the piece that holds its newline.
        const std::size_t n = line_end ? static_cast<std::size_t>(line_end - start) + 1 : filled_ - position_;
        if (line_ >= first) {
            take(std::string_view(start, n));
            last = start[n - 1];
        }
        position_ += n;
        if (line_end) ++line_;
    }
    // A file whose last line lacks a newline gets one, so whatever is written next starts on its
    // own line; if nothing was taken, last is still '\n'.
    if (last != '\n') take("\n");
}

}  // namespace brenvik::cli

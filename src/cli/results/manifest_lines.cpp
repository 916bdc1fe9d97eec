/*
 * Rereads lines of a manifest through the descriptor kept in its ManifestSource and hands them out
 * byte for byte. The constructor checks that the file's size and change time still match those
 * recorded in the source. copy then reads the file in 256 KiB blocks at a growing offset and cuts
 * the blocks at newlines. The offset, the buffer position and the line number carry over from one
 * call to the next, so each call must start at or after the line where the last one stopped.
 */
#include "cli/results/manifest_lines.h"

#include "os/file_io.h"

#include <cstring>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>

namespace brenvik::cli {

namespace {

std::runtime_error cant_read(const std::string& path, const std::string& why) {
    return std::runtime_error("can't read the manifest '" + path + "' again: " + why);
}

}  // namespace

ManifestLines::ManifestLines(std::shared_ptr<const ManifestSource> source, std::string path)
    : source_(std::move(source)), path_(std::move(path)), buffer_(256 * 1024) {
    if (!source_ || !source_->fd) throw cant_read(path_, "its bytes were not kept");
    // Kept open, the file can't be swapped for another, but it can be written over.
    struct stat st {};
    if (::fstat(source_->fd.get(), &st) != 0) throw cant_read(path_, std::system_category().message(errno));
    // Both must match: writing the same number of bytes over the file leaves the size as it was,
    // but it still moves the change time.
    if (static_cast<std::uint64_t>(st.st_size) != source_->size || st.st_ctim.tv_sec != source_->changed.tv_sec ||
        st.st_ctim.tv_nsec != source_->changed.tv_nsec) {
        throw cant_read(path_, "it was changed during the run, so the rows it gave over a limit can't be copied");
    }
}

void ManifestLines::copy(std::size_t first, std::size_t end, const std::function<void(std::string_view)>& take) {
    char last = '\n';
    // With end 0, the loop stops only when a read returns no bytes at the end of the file.
    while (end == 0 || line_ < end) {
        if (position_ == filled_) {
            try {
                filled_ = os::read_full_at(source_->fd.get(), buffer_, offset_);
            } catch (const os::ReadError& e) {
                throw cant_read(path_, std::system_category().message(e.code().value()));
            }
            offset_ += filled_;
            position_ = 0;
            if (filled_ == 0) break;
        }
        const char* start = buffer_.data() + position_;
        const auto* line_end = static_cast<const char*>(std::memchr(start, '\n', filled_ - position_));
        // A piece runs up to and including the newline, or to the buffer's end when the line goes
        // on into the next block. With "ab\ncd" in the buffer, the first piece is "ab\n" (n 3) and
        // the second is "cd" (n 2).
        const std::size_t n = line_end ? static_cast<std::size_t>(line_end - start) + 1 : filled_ - position_;
        if (line_ >= first) {
            take(std::string_view(start, n));
            last = start[n - 1];
        }
        position_ += n;
        // The line count moves only on a newline, so a line split across blocks stays one line
        // while it is handed out in pieces.
        if (line_end) ++line_;
    }
    // last starts as '\n', so an empty range adds nothing. A newline is added only when the last
    // byte handed out was not one, which happens when the file ends without a newline.
    if (last != '\n') take("\n");
}

}  // namespace brenvik::cli

#include "drs/part_file.h"

#include "drs/drs_error.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace brenvik::drs {

namespace {

std::string system_message(int error) { return std::generic_category().message(error); }

}  // namespace

PartFile::PartFile(std::string target) : target_(std::move(target)), part_(target_ + ".part") {
    // A leftover .part is removed, not opened: a symbolic or hard link planted at that name must not
    // redirect the write to another file. O_EXCL then makes sure the file is our own new one.
    if (::unlink(part_.c_str()) != 0 && errno != ENOENT) {
        throw DrsError("cannot replace '" + part_ + "': " + system_message(errno));
    }
    fd_.reset(::open(part_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd_) throw DrsError("cannot create '" + part_ + "': " + system_message(errno));
}

void PartFile::write(const char* data, std::size_t size) {
    if (!fd_) throw std::logic_error("PartFile::write after commit");
    while (size > 0) {
        const ssize_t n = ::write(fd_.get(), data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw DrsError("cannot write '" + part_ + "': " + system_message(errno));
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

void PartFile::commit() {
    if (!fd_) throw std::logic_error("PartFile::commit twice");
    // close can be the first to report a failed write (network file systems, quotas).
    if (::close(fd_.release()) != 0) throw DrsError("cannot write '" + part_ + "': " + system_message(errno));
    if (std::rename(part_.c_str(), target_.c_str()) != 0) {
        throw DrsError("cannot rename '" + part_ + "' to '" + target_ + "': " + system_message(errno));
    }
}

}  // namespace brenvik::drs

#include "drs/part_file.h"

#include "drs/drs_error.h"
#include "os/directory_lock.h"
#include "util/digest.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace brenvik::drs {

namespace {

std::string system_message(int error) { return std::generic_category().message(error); }

constexpr std::string_view suffix = ".part";
constexpr std::size_t name_max = NAME_MAX;

std::size_t name_start(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? 0 : slash + 1;
}

std::string directory_of(const std::string& path) {
    const std::size_t start = name_start(path);
    return start == 0 ? "." : path.substr(0, start);
}

std::string part_path(const std::string& target) {
    const std::size_t start = name_start(target);
    const std::string_view name = std::string_view(target).substr(start);
    // Refused before anything is made: such a target could never be renamed into place.
    if (name.size() > name_max) throw DrsError("cannot create '" + target + "': " + system_message(ENAMETOOLONG));
    if (name.size() + suffix.size() <= name_max) return target + std::string(suffix);
    util::Digest md5("md5");
    md5.update(name.data(), name.size());
    const std::string tag = "~" + md5.hex().substr(0, 16);
    return target.substr(0, start) + std::string(name.substr(0, name_max - suffix.size() - tag.size())) + tag +
           std::string(suffix);
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

PartFile::PartFile(std::string target)
    : target_(std::move(target)), directory_(directory_of(target_)), part_(part_path(target_)) {
    // A leftover .part is removed, not opened: a symbolic or hard link planted at that name must not
    // redirect the write to another file. O_EXCL then makes sure the file is our own new one.
    const os::DirectoryLock lock(directory_);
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
    struct stat written {};
    if (::fstat(fd_.get(), &written) != 0) throw DrsError("cannot examine '" + part_ + "': " + system_message(errno));
    // close can be the first to report a failed write (network file systems, quotas).
    if (::close(fd_.release()) != 0) throw DrsError("cannot write '" + part_ + "': " + system_message(errno));
    // Another download of the same target (a row listed twice, a second run) removes our .part and
    // makes its own; renaming that one would give the target bytes nobody has checked.
    const os::DirectoryLock lock(directory_);
    struct stat named {};
    if (::lstat(part_.c_str(), &named) != 0 || !same_file(named, written)) {
        throw DrsError("'" + part_ + "' was replaced by another download of '" + target_ +
                       "' while it was written; the target is left as it was");
    }
    if (std::rename(part_.c_str(), target_.c_str()) != 0) {
        throw DrsError("cannot rename '" + part_ + "' to '" + target_ + "': " + system_message(errno));
    }
}

}  // namespace brenvik::drs

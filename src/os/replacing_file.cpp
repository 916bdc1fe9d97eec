#include "os/replacing_file.h"

#include "os/file_io.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace brenvik::os {

namespace {

// The process's umask, which can only be read by setting it: put straight back.
mode_t current_umask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

}  // namespace

ReplacingFile::ReplacingFile(std::string target) : target_(std::move(target)) {
    // The rename at the end could not put a file over a directory: better to say so now.
    struct stat info {};
    if (::stat(target_.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        errno = EISDIR;
        fail("can't be written");
    }
    std::vector<char> name(target_.begin(), target_.end());
    const std::string_view suffix = ".XXXXXX";
    name.insert(name.end(), suffix.begin(), suffix.end());
    name.push_back('\0');
    fd_.reset(::mkostemp(name.data(), O_CLOEXEC));
    if (!fd_) fail("can't be written");
    // mkostemp makes the file private; the file it stands for is an ordinary one of the user's.
    if (::fchmod(fd_.get(), 0666 & ~current_umask()) != 0) {
        const int error = errno;
        ::unlink(name.data());
        errno = error;
        fail("can't be written");
    }
    temporary_ = name.data();
}

ReplacingFile::ReplacingFile(ReplacingFile&& other) noexcept
    : target_(std::move(other.target_)), temporary_(std::exchange(other.temporary_, {})), fd_(std::move(other.fd_)) {}

ReplacingFile::~ReplacingFile() {
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

void ReplacingFile::write(std::string_view data) {
    if (!write_all(fd_.get(), data)) fail("can't be written");
}

void ReplacingFile::commit() {
    if (::fsync(fd_.get()) != 0) fail("can't be written");
    fd_.reset();
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) fail("can't be put in place");
    temporary_.clear();
}

void ReplacingFile::fail(const char* what) const {
    throw std::runtime_error("'" + target_ + "' " + what + ": " + std::strerror(errno));
}

}  // namespace brenvik::os

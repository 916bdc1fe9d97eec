#pragma once

// File modes as the end-to-end tests set and read them.

#include <filesystem>
#include <sys/stat.h>

namespace brenvik::e2e {

// The umask of the test process, and so of the runs it starts, for one scope.
class UmaskFor {
public:
    explicit UmaskFor(mode_t mask) : old_(::umask(mask)) {}
    ~UmaskFor() { ::umask(old_); }
    UmaskFor(const UmaskFor&) = delete;
    UmaskFor& operator=(const UmaskFor&) = delete;

private:
    mode_t old_;
};

// The permission bits of the file at `file` itself (a link is not followed); 0 if there is none.
inline mode_t mode_of(const std::filesystem::path& file) {
    struct stat st {};
    return ::lstat(file.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

}  // namespace brenvik::e2e

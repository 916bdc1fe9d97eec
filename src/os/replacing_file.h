#pragma once

#include "os/fd.h"

#include <string>
#include <string_view>

namespace brenvik::os {

// A file that takes the place of `target` whole or not at all: written under a temporary name
// beside it ("<target>.XXXXXX") and renamed over it by commit(). Until then a reader sees the
// old file or none; a ReplacingFile dropped without commit() removes its temporary file.
class ReplacingFile {
public:
    // Creates the temporary file, readable as a new file of the user's is (the umask applies).
    // Throws std::runtime_error naming `target` when it can't be made (a missing directory, no
    // permission to write there).
    explicit ReplacingFile(std::string target);
    ReplacingFile(ReplacingFile&& other) noexcept;
    ReplacingFile& operator=(ReplacingFile&&) = delete;
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;
    ~ReplacingFile();

    // Throws std::runtime_error naming the target when the data can't be written.
    void write(std::string_view data);
    // Flushes the file to the disk and renames it over the target. Throws as write.
    void commit();

    const std::string& target() const { return target_; }

private:
    [[noreturn]] void fail(const char* what) const;

    std::string target_;
    std::string temporary_;
    Fd fd_;
};

}  // namespace brenvik::os

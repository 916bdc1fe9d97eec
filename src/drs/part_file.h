#pragma once

#include "os/fd.h"

#include <cstddef>
#include <string>

namespace brenvik::drs {

// The file a download streams into: "<target>.part" beside the target. commit() renames it over
// the target; without a commit it stays, holding what was written, and the target is untouched.
// A name too long for the suffix keeps a prefix of itself and a digest of the whole
// ("<prefix>~<16 hex digits>.part"), so it can still be fetched.
class PartFile {
public:
    // Creates the .part file afresh; a file or link already there is removed first, never written
    // through. Throws DrsError naming it.
    explicit PartFile(std::string target);
    PartFile(PartFile&&) noexcept = default;
    PartFile& operator=(PartFile&&) noexcept = default;
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;
    ~PartFile() = default;

    // Appends all of `data` (one write(2) per call, retried on short writes). Throws DrsError
    // naming the file when the system refuses (a full disk, a file too large).
    void write(const char* data, std::size_t size);

    // Closes the file and renames it over the target; a target that is a symbolic link is
    // replaced, not followed. Throws DrsError naming the files, also when the .part name no longer
    // holds this file (another download of the same target replaced it): the target is then left
    // as it was, never given the other download's unfinished bytes.
    void commit();

    const std::string& path() const { return part_; }

private:
    std::string target_;
    std::string directory_;
    std::string part_;
    os::Fd fd_;
};

}  // namespace brenvik::drs

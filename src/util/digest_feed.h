#pragma once

#include "os/fd.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace brenvik::util {

// What a download hands its bytes to as they reach the disk: one digest (DigestThread) or several
// at once (DigestThreads).
class DigestFeed {
public:
    virtual ~DigestFeed() = default;

    virtual void update(const char* data, std::size_t size) = 0;
    // Hashes `length` bytes of `file` from `offset` on, after the bytes given so far.
    virtual void update_from_file(os::Fd file, std::uint64_t offset, std::uint64_t length, std::string name) = 0;
    // Forgets every byte fed so far: the download starts again from its first byte.
    virtual void restart() = 0;
};

}  // namespace brenvik::util

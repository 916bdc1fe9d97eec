#pragma once

#include <cstdint>
#include <optional>

namespace brenvik::os {

// Whether reserving space changes the file's length.
enum class Length {
    kept,      // the space past the end is held, not shown as bytes: the length stays what was written
    extended,  // the file is as long as the reservation's end, its new bytes zeros
};

// What reserve() managed.
struct Reservation {
    bool supported = true;  // false: the file system reserves nothing (no error, the file grows as written)
    int error = 0;          // errno of a refusal (a full disk, an exhausted quota, a file too large); 0: none
    explicit operator bool() const { return error == 0; }
};

// Reserves the disk space of bytes [offset, offset + size) of `fd`'s file (fallocate(2)), so that
// writing them can't find the disk full. Never writes zeros where the file system can't reserve:
// it then says so in Reservation::supported. A refusal may leave part of the space reserved.
Reservation reserve(int fd, std::uint64_t offset, std::uint64_t size, Length length);

// The bytes the running user may still write on the file system that holds `fd`'s file (fstatvfs:
// the blocks free to unprivileged users); absent where the file system does not say.
std::optional<std::uint64_t> free_space(int fd);

}  // namespace brenvik::os

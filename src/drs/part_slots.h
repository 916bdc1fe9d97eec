#pragma once

#include "os/directory_lock.h"

#include <array>
#include <string>

namespace brenvik::drs {

// The names a partial file of `target` may take, and its mark beside it: "<target>.part" first,
// "<target>.brenvik.part" for when another file holds that one. A name too long for a suffix
// keeps a prefix of itself and a digest of the whole, so a rerun finds its leftover again.
struct Slot {
    std::string part;
    std::string mark;
};
std::array<Slot, 2> slots_of(const std::string& target);

// The name under /proc that links to the open file `fd` itself, for linkat to give it a name.
std::string descriptor_path(int fd);

// Whether the name of `target` is too long to be renamed into place at all.
bool name_too_long(const std::string& target);

// The directory that holds `path` ("." for a bare name).
std::string directory_of(const std::string& path);

// The directory's lock; a wait for it that ends unanswered throws DrsError naming it.
os::DirectoryLock lock_directory(const std::string& directory);

// Takes the lock that says a download is writing `fd`'s file, held as long as the file is open.
// False while another download holds it; true also where the file system has no such locks.
bool claim(int fd);

// The slot a new partial file of `target` takes: the first that is free, or holds a leftover of
// ours that no download is writing, which is removed. To be called with the directory locked.
// Throws DrsError naming the files when neither is ours to use.
Slot choose_slot(const std::string& target);

}  // namespace brenvik::drs

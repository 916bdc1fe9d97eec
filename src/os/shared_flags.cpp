/*
 * Maps one anonymous MAP_SHARED region of `count` bytes, which the kernel rounds up to a page, and
 * builds a zeroed atomic byte flag in each. Fork inherits the mapping, so a flag raised in a child
 * reads as raised in the parent.
 */
#include "os/shared_flags.h"

#include <cerrno>
#include <new>
#include <sys/mman.h>
#include <system_error>

namespace brenvik::os {

static_assert(std::atomic<unsigned char>::is_always_lock_free, "a lock would not be shared across processes");

SharedFlags::SharedFlags() {
    void* page = ::mmap(nullptr, count, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) throw std::system_error(errno, std::generic_category(), "mmap of a shared page");
    flags_ = static_cast<std::atomic<unsigned char>*>(page);
    for (std::size_t i = 0; i < count; ++i) new (&flags_[i]) std::atomic<unsigned char>(0);
}

SharedFlags::~SharedFlags() { ::munmap(flags_, count); }

// exchange returns the value before, so only the caller that found 0 gets true, in whichever
// process.
bool SharedFlags::raise(std::size_t index) { return flags_[index].exchange(1) == 0; }

bool SharedFlags::raised(std::size_t index) const { return flags_[index].load() != 0; }

}  // namespace brenvik::os

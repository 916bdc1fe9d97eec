#pragma once

#include <atomic>
#include <cstddef>

namespace brenvik::os {

// A few flags that this process and every child it forks afterwards share: one anonymous shared
// page, unmapped when the owner goes. For what one worker finds out once for all of them.
class SharedFlags {
public:
    static constexpr std::size_t count = 8;

    // Throws std::system_error when the page can't be mapped.
    SharedFlags();
    ~SharedFlags();
    SharedFlags(const SharedFlags&) = delete;
    SharedFlags& operator=(const SharedFlags&) = delete;

    // Raises flag `index` (below count); true for the one caller, in whichever process, that
    // raised it first.
    bool raise(std::size_t index);
    bool raised(std::size_t index) const;

private:
    std::atomic<unsigned char>* flags_;
};

}  // namespace brenvik::os

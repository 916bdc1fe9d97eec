#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>

namespace brenvik::os {

// Reads and writes through a descriptor, with the loops written once: EINTR is retried, short
// reads and writes are carried on.

// A read that failed; code() holds its errno. Only the reads below throw it, so that a caller can
// tell it from what its own code throws.
class ReadError : public std::system_error {
public:
    using std::system_error::system_error;
};

// Hands each piece that `fd` gives, up to its end, to `take`, reading into `buffer`: memory stays
// the buffer's, however long the input. Throws ReadError when a read fails; what `take` throws
// passes through.
void read_pieces(int fd, std::span<char> buffer, const std::function<void(std::string_view)>& take);

// Reads until `buffer` is full or the input ends. Returns the count read, below the buffer's size
// only at the end. Throws ReadError when a read fails.
std::size_t read_full(int fd, std::span<char> buffer);
// The same from `offset` of a file on (pread), the descriptor's position untouched.
std::size_t read_full_at(int fd, std::span<char> buffer, std::uint64_t offset);

// What write_all managed: every byte, or those written before the descriptor refused the rest.
struct Written {
    std::size_t count = 0;  // bytes written
    int error = 0;          // errno of the refusal (EPIPE, a full disk, a closed terminal); 0: all went
    explicit operator bool() const { return error == 0; }
};

// Writes all of `data`, retrying on EINTR and short writes. After a refusal errno is still the
// one the refusing write set.
Written write_all(int fd, std::string_view data);
// The same at `offset` of a file (pwrite), the descriptor's position untouched.
Written write_all_at(int fd, std::string_view data, std::uint64_t offset);

// Starts writing the file's dirty pages to the disk and returns without waiting for them (Linux;
// elsewhere it does nothing), so that a later fdatasync has little left to wait for. Failures are
// ignored: the fdatasync that counts reports them.
void start_writeback(int fd);

}  // namespace brenvik::os

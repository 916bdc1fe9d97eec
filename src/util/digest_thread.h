#pragma once

#include "os/fd.h"
#include "util/digest.h"
#include "util/digest_feed.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brenvik::util {

// A Digest fed on a thread of its own, so that hashing a download overlaps with receiving,
// decrypting and writing it. update() copies the bytes into one of a few fixed buffers (1 MiB in
// all) and waits only while every buffer is still being hashed. Where no thread can be started,
// it hashes in the caller's thread instead.
class DigestThread final : public DigestFeed {
public:
    // As Digest: "md5" or "sha256", else ChecksumError.
    explicit DigestThread(const std::string& algorithm);
    ~DigestThread() override;
    DigestThread(const DigestThread&) = delete;
    DigestThread& operator=(const DigestThread&) = delete;

    // Throws std::logic_error after hex().
    void update(const char* data, std::size_t size) override;

    // Hashes `length` bytes of the file open as `file` from `offset` on, after the bytes given so
    // far, reading them on the thread so that the caller goes on meanwhile (for bytes written
    // moments ago: from the page cache). The descriptor is the thread's to close. A read that fails
    // or ends early is thrown, naming `name`, by hex() or restart(). Throws as update().
    void update_from_file(os::Fd file, std::uint64_t offset, std::uint64_t length, std::string name) override;

    // Forgets every byte fed so far, as if new: for a download that starts again from its first
    // byte. Throws std::logic_error after hex(); rethrows a failure of the digest.
    void restart() override;

    // Waits until every byte is hashed, then returns the digest as Digest::hex does (later calls
    // return the same). Rethrows a failure of the digest.
    std::string hex();

private:
    using Buffer = std::vector<char>;
    // Bytes to hash: a buffer, or a range of a file.
    struct Piece {
        Buffer bytes;
        os::Fd file;
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
        std::string name;
    };

    void start();
    void hand_over();
    void run();
    void hash(Piece& piece, Buffer& scratch);

    static constexpr std::size_t buffer_size = 256 * 1024;
    static constexpr std::size_t buffer_count = 4;

    std::string algorithm_;
    Digest digest_;
    Buffer filling_;  // the caller's, until full
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Buffer> free_;   // guarded by mutex_, as are the members below
    std::vector<Piece> ready_;   // oldest first
    bool hashing_ = false;       // the thread is at a piece taken from ready_
    std::atomic<bool> abandon_{false};  // a file's range being read is not wanted any more
    bool closing_ = false;       // no more buffers will come
    std::exception_ptr failure_;
    std::string hex_;
    bool finished_ = false;
    std::thread thread_;
};

}  // namespace brenvik::util

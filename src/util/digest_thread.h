#pragma once

#include "util/digest.h"

#include <condition_variable>
#include <cstddef>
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
class DigestThread {
public:
    // As Digest: "md5" or "sha256", else ChecksumError.
    explicit DigestThread(const std::string& algorithm);
    ~DigestThread();
    DigestThread(const DigestThread&) = delete;
    DigestThread& operator=(const DigestThread&) = delete;

    // Throws std::logic_error after hex().
    void update(const char* data, std::size_t size);

    // Forgets every byte fed so far, as if new: for a download that starts again from its first
    // byte. Throws std::logic_error after hex(); rethrows a failure of the digest.
    void restart();

    // Waits until every byte is hashed, then returns the digest as Digest::hex does (later calls
    // return the same). Rethrows a failure of the digest.
    std::string hex();

private:
    using Buffer = std::vector<char>;

    void start();
    void hand_over();
    void run();

    static constexpr std::size_t buffer_size = 256 * 1024;
    static constexpr std::size_t buffer_count = 4;

    std::string algorithm_;
    Digest digest_;
    Buffer filling_;  // the caller's, until full
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Buffer> free_;   // guarded by mutex_, as are the members below
    std::vector<Buffer> ready_;  // oldest first
    bool closing_ = false;       // no more buffers will come
    std::exception_ptr failure_;
    std::string hex_;
    bool finished_ = false;
    std::thread thread_;
};

}  // namespace brenvik::util

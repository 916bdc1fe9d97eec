#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>

namespace brenvik::util {

// A checksum that can't be computed: an unsupported algorithm, a file that can't be opened or read.
class ChecksumError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An incremental MD5 or SHA-256 digest. Feed it with update(), then take hex() once the input ended.
class Digest {
public:
    // "md5" or "sha256", compared exactly. Anything else throws ChecksumError
    // "Unsupported algorithm. Choose 'md5' or 'sha256'."
    explicit Digest(const std::string& algorithm);
    ~Digest();
    Digest(Digest&&) noexcept;
    Digest& operator=(Digest&&) noexcept;
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;

    // Throws std::logic_error after hex().
    void update(const char* data, std::size_t size);

    // The digest of everything fed so far as lower-case hex (32 characters for MD5, 64 for SHA-256).
    // Ends the input: later calls return the same text.
    std::string hex();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace brenvik::util

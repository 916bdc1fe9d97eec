/*
 * Produces deterministic file content from a seed and computes digests with OpenSSL. Any byte
 * range of a generated file can be made on its own, because byte k is byte k%8 of 64-bit word k/8,
 * and each word depends only on the seed and its index. generated_md5 and file_md5 hash in 1 MiB
 * pieces, so a file of any size is hashed without being held whole.
 */
#include "portal/content.h"

#include "portal/ssl_handles.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace brenvik::portal {

namespace {

// splitmix64's finaliser: cheap and well mixed, so neighbouring words look unrelated.
std::uint64_t word(std::uint64_t seed, std::uint64_t index) {
    // Depends only on seed and index, so a word never needs the words before it.
    std::uint64_t z = seed + (index + 1) * 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// Wraps one EVP digest context; hex finalises it, so each Digest here takes its updates and then
// one hex call.
class Digest {
public:
    explicit Digest(const EVP_MD* md) : ctx_(EVP_MD_CTX_new()) {
        if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), md, nullptr) != 1) throw OpensslError("EVP_DigestInit_ex");
    }
    void update(const void* data, std::size_t size) {
        if (EVP_DigestUpdate(ctx_.get(), data, size) != 1) throw OpensslError("EVP_DigestUpdate");
    }
    std::string hex() {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        if (EVP_DigestFinal_ex(ctx_.get(), out, &size) != 1) throw OpensslError("EVP_DigestFinal_ex");
        return to_hex(out, size);
    }

private:
    MdCtx ctx_;
};

constexpr std::size_t piece = 1 << 20;

// Content is defined as little-endian words. On a big-endian host the bytes are reversed, so every
// host produces the same bytes.
std::uint64_t little_endian(std::uint64_t w) {
    if constexpr (std::endian::native == std::endian::little) return w;
    std::uint64_t r = 0;
    for (int i = 0; i < 8; ++i) r = (r << 8) | ((w >> (8 * i)) & 0xff);
    return r;
}

// Closes the descriptor however the read ends.
struct ReadFd {
    int fd;
    ~ReadFd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

// Two lowercase digits per byte, high nibble first: 0xA5 becomes "a5".
std::string to_hex(const unsigned char* bytes, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * size);
    for (std::size_t i = 0; i < size; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// Example: offset 13 and size 10 give index 1 and skip 5. Bytes 5 to 7 of word 1 come first, then
// no whole word, then the first 7 bytes of word 2 as the tail, which covers bytes 13 to 22.
void generate(std::uint64_t seed, std::uint64_t offset, char* out, std::size_t size) {
    std::uint64_t index = offset / 8;
    const std::size_t skip = static_cast<std::size_t>(offset % 8);
    // A leading partial word appears only when the offset is not a multiple of 8.
    if (skip != 0 && size > 0) {
        const std::uint64_t w = little_endian(word(seed, index++));
        const std::size_t n = std::min<std::size_t>(8 - skip, size);
        std::memcpy(out, reinterpret_cast<const char*>(&w) + skip, n);
        out += n;
        size -= n;
    }
    // Whole words with a fixed-size copy, which the compiler turns into one store.
    for (; size >= 8; out += 8, size -= 8) {
        const std::uint64_t w = little_endian(word(seed, index++));
        std::memcpy(out, &w, 8);
    }
    if (size > 0) {
        // The tail uses index without advancing it, because nothing follows.
        const std::uint64_t w = little_endian(word(seed, index));
        std::memcpy(out, &w, size);
    }
}

std::string generated_content(std::uint64_t size, std::uint64_t seed) {
    std::string text(static_cast<std::size_t>(size), '\0');
    generate(seed, 0, text.data(), text.size());
    return text;
}

// Equals md5_hex(generated_content(size, seed)), because generate at each offset yields the same
// bytes. For 3 MiB it generates at offsets 0, 1 MiB and 2 MiB.
std::string generated_md5(std::uint64_t size, std::uint64_t seed) {
    Digest digest(EVP_md5());
    std::vector<char> buffer(piece);
    for (std::uint64_t offset = 0; offset < size;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece, size - offset));
        generate(seed, offset, buffer.data(), n);
        digest.update(buffer.data(), n);
        offset += n;
    }
    return digest.hex();
}

std::string md5_hex(std::string_view data) {
    Digest digest(EVP_md5());
    digest.update(data.data(), data.size());
    return digest.hex();
}

std::string sha256_hex(std::string_view data) {
    Digest digest(EVP_sha256());
    digest.update(data.data(), data.size());
    return digest.hex();
}

std::string file_md5(const std::filesystem::path& file) {
    // O_CLOEXEC keeps the descriptor from being inherited by any process started while the read is
    // in progress.
    const ReadFd in{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0) throw std::runtime_error(file.string() + ": cannot open: " + std::strerror(errno));
    Digest digest(EVP_md5());
    std::vector<char> buffer(piece);
    for (;;) {
        const ssize_t n = ::read(in.fd, buffer.data(), buffer.size());
        // A read interrupted by a signal is retried rather than reported.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error(file.string() + ": cannot read: " + std::strerror(errno));
        // End of file; an empty file gives the MD5 of no bytes.
        if (n == 0) return digest.hex();
        digest.update(buffer.data(), static_cast<std::size_t>(n));
    }
}

}  // namespace brenvik::portal

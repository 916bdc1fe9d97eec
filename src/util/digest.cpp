/*
 * Wraps an OpenSSL EVP message-digest context behind Digest, whose state sits in a heap-held
 * State. The context lives from construction until hex() finishes the digest; its absence
 * afterwards is the mark that makes update refuse and hex() answer from the stored text.
 */
#include "util/digest.h"

#include <openssl/evp.h>

namespace brenvik::util {

namespace {

struct ContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Exact names only: "MD5" or "sha256 " throw.
const EVP_MD* find_algorithm(const std::string& algorithm) {
    if (algorithm == "md5") return EVP_md5();
    if (algorithm == "sha256") return EVP_sha256();
    throw ChecksumError("Unsupported algorithm. Choose 'md5' or 'sha256'.");
}

}  // namespace

struct Digest::State {
    std::string algorithm;
    std::unique_ptr<EVP_MD_CTX, ContextDeleter> context;
    std::string hex;  // set once the digest is finished
};

Digest::Digest(const std::string& algorithm) : state_(std::make_unique<State>()) {
    // The name is checked before any context is allocated.
    const EVP_MD* md = find_algorithm(algorithm);
    state_->algorithm = algorithm;
    state_->context.reset(EVP_MD_CTX_new());
    if (!state_->context || EVP_DigestInit_ex(state_->context.get(), md, nullptr) != 1) {
        throw ChecksumError("cannot start a " + algorithm + " digest");
    }
}

// Defined here, where State is complete, since unique_ptr<State> must be able to destroy it.
Digest::~Digest() = default;
Digest::Digest(Digest&&) noexcept = default;
Digest& Digest::operator=(Digest&&) noexcept = default;

void Digest::update(const char* data, std::size_t size) {
    if (!state_->context) throw std::logic_error("Digest::update after hex()");
    // Empty input changes nothing, so OpenSSL is not called.
    if (size == 0) return;
    if (EVP_DigestUpdate(state_->context.get(), data, size) != 1) {
        throw ChecksumError("the " + state_->algorithm + " digest failed");
    }
}

std::string Digest::hex() {
    if (!state_->context) return state_->hex;
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(state_->context.get(), value, &length) != 1) {
        throw ChecksumError("the " + state_->algorithm + " digest failed");
    }
    static constexpr char digits[] = "0123456789abcdef";
    state_->hex.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        // High nibble first: a byte 0x3a becomes "3a".
        state_->hex.push_back(digits[value[i] >> 4]);
        state_->hex.push_back(digits[value[i] & 0x0f]);
    }
    // Freeing the context makes later hex() calls return the stored text and update() throw.
    state_->context.reset();
    return state_->hex;
}

}  // namespace brenvik::util

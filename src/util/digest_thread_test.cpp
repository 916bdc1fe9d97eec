#include "util/digest_thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <optional>
#include <string>
#include <unistd.h>

namespace brenvik::util {
namespace {

std::string bytes(std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 131 + i / 977) % 251);
    return text;
}

std::string plain_digest(const std::string& algorithm, const std::string& text) {
    Digest digest(algorithm);
    digest.update(text.data(), text.size());
    return digest.hex();
}

// Sizes around the thread's buffers (256 KiB, four of them) and pieces of awkward lengths.
TEST(DigestThread, GivesTheSameDigestAsHashingInline) {
    constexpr std::size_t buffer = 256 * 1024;
    struct Case {
        std::size_t size;
        std::size_t piece;
    };
    const Case cases[] = {
        {0, 1},
        {1, 1},
        {buffer - 1, 4096},
        {buffer, buffer},
        {buffer + 1, 7},
        {4 * buffer, 8192},
        {9 * buffer + 5, 100003},
        {3 * 1024 * 1024, 3 * 1024 * 1024},
    };
    for (const char* algorithm : {"md5", "sha256"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(algorithm) + " " + std::to_string(c.size) + " in pieces of " +
                         std::to_string(c.piece));
            const std::string text = bytes(c.size);
            DigestThread digest(algorithm);
            for (std::size_t at = 0; at < text.size(); at += c.piece) {
                digest.update(text.data() + at, std::min(c.piece, text.size() - at));
            }
            const std::string hex = digest.hex();
            EXPECT_EQ(hex, plain_digest(algorithm, text));
            EXPECT_EQ(digest.hex(), hex);
            EXPECT_THROW(digest.update("x", 1), std::logic_error);
        }
    }
}

// A download that fails midway drops its digest unfinished: that must neither hang nor leak, nor
// wait for the hashing of what was queued. 16 GiB of /dev/zero take the thread many seconds to
// hash, even on a fast machine; leaving them off takes a 256 KiB read at the most.
TEST(DigestThread, ADigestLeftUnfinishedEndsAtOnce) {
    const std::string text = bytes(3 * 1024 * 1024);
    for (int round = 0; round < 20; ++round) {
        DigestThread digest("md5");
        digest.update(text.data(), text.size() - static_cast<std::size_t>(round));
    }

    constexpr std::uint64_t endless = std::uint64_t{16} << 30;
    const int zero = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(zero, 0);
    std::optional<DigestThread> digest(std::in_place, "md5");
    digest->update(text.data(), 1000);
    digest->update_from_file(os::Fd(zero), 0, endless, "/dev/zero");
    // Three buffers' worth: the third waits for the buffer of the first 1000 bytes, which the
    // thread frees just before it takes up the range.
    digest->update(text.data(), 3 * 256 * 1024);
    const auto start = std::chrono::steady_clock::now();
    digest.reset();
    // Generous for a loaded machine and the sanitizers.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// A download that starts again from its first byte must not carry the bytes of the first start.
TEST(DigestThread, ARestartForgetsEverythingFedBefore) {
    std::string early(3 * 1024 * 1024 + 17, 'x');  // more than the buffers hold
    const std::string later = "the whole file";
    DigestThread md5("md5");
    md5.update(early.data(), early.size());
    md5.restart();
    md5.update(later.data(), later.size());
    Digest inline_md5("md5");
    inline_md5.update(later.data(), later.size());
    EXPECT_EQ(md5.hex(), inline_md5.hex());
    EXPECT_THROW(md5.restart(), std::logic_error);
}

TEST(DigestThread, AnUnknownAlgorithmIsRefused) { EXPECT_THROW(DigestThread("sha1"), ChecksumError); }

// Ranges read back from a file on the thread take their place between the bytes handed over.
TEST(DigestThread, RangesOfAFileAreHashedInTheirPlace) {
    const std::string text = bytes(3 * 1024 * 1024 + 11);
    char path[] = "/tmp/brenvik-digest-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::unlink(path);
    const os::Fd file(fd);
    ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    const auto reading = [&] { return os::Fd(::dup(fd)); };

    DigestThread md5("md5");
    md5.update(text.data(), 1000);
    md5.update_from_file(reading(), 1000, 2 * 1024 * 1024, "f");
    md5.update(text.data() + 1000 + 2 * 1024 * 1024, 5);
    md5.update_from_file(reading(), 1005 + 2 * 1024 * 1024, text.size() - 1005 - 2 * 1024 * 1024, "f");
    EXPECT_EQ(md5.hex(), plain_digest("md5", text));

    DigestThread again("md5");
    again.update_from_file(reading(), 0, text.size(), "f");
    again.restart();  // what was queued is forgotten
    again.update("abc", 3);
    EXPECT_EQ(again.hex(), plain_digest("md5", "abc"));

    DigestThread beyond("md5");
    beyond.update_from_file(reading(), text.size() - 10, 20, "the file");
    try {
        beyond.hex();
        ADD_FAILURE() << "a range past the end was hashed";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "cannot read 'the file': it ended early");
    }
}

}  // namespace
}  // namespace brenvik::util

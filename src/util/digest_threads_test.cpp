#include "util/digest_threads.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>

namespace brenvik::util {
namespace {

constexpr const char* fox = "The quick brown fox jumps over the lazy dog";
constexpr const char* fox_md5 = "9e107d9d372bb6826bd81d3542a419d6";
constexpr const char* fox_sha256 = "d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592";

// The bytes of `text` in a file that is already gone from its directory; read through dup()s.
os::Fd unlinked_file_of(const std::string& text) {
    char path[] = "/tmp/brenvik-digests-XXXXXX";
    os::Fd fd(::mkstemp(path));
    if (fd) ::unlink(path);
    if (!fd || ::pwrite(fd.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
        ADD_FAILURE() << "cannot write " << path;
    }
    return fd;
}

void feed_in_pieces(DigestThreads& digests, const os::Fd& file) {
    const std::string text = fox;
    digests.update(text.data(), 10);                                         // "The quick "
    digests.update_from_file(os::Fd(::dup(file.get())), 10, 10, "fox.txt");  // "brown fox "
    digests.update(text.data() + 20, 1);
    digests.update(text.data() + 21, text.size() - 21);
}

// Known vectors, the bytes given in pieces and as a range of a file in their midst, either order.
TEST(DigestThreads, EachAlgorithmGetsEveryByteInOrder) {
    const os::Fd file = unlinked_file_of(fox);
    DigestThreads both({"md5", "sha256"});
    feed_in_pieces(both, file);
    EXPECT_EQ(both.hex("md5"), fox_md5);
    EXPECT_EQ(both.hex("sha256"), fox_sha256);
    EXPECT_EQ(both.hex("md5"), fox_md5);  // later calls give the same

    DigestThreads reversed({"sha256", "md5"});
    feed_in_pieces(reversed, file);
    EXPECT_EQ(reversed.hex("sha256"), fox_sha256);
    EXPECT_EQ(reversed.hex("md5"), fox_md5);
    EXPECT_THROW(reversed.update("x", 1), std::logic_error);
}

TEST(DigestThreads, ARestartForgetsWhatEveryDigestWasFed) {
    const os::Fd file = unlinked_file_of(std::string(3 * 1024 * 1024, 'x'));
    DigestThreads both({"md5", "sha256"});
    both.update("abc", 3);
    both.update_from_file(os::Fd(::dup(file.get())), 0, 3 * 1024 * 1024, "x.bin");
    both.restart();
    both.update(fox, std::string(fox).size());
    EXPECT_EQ(both.hex("sha256"), fox_sha256);
    EXPECT_EQ(both.hex("md5"), fox_md5);
}

TEST(DigestThreads, AnAlgorithmNotGivenOrGivenTwiceIsRefused) {
    EXPECT_THROW(DigestThreads({"md5", "sha1"}), ChecksumError);
    EXPECT_THROW(DigestThreads({"md5", "md5"}), std::logic_error);
    DigestThreads md5({"md5"});
    EXPECT_THROW(md5.hex("sha256"), std::logic_error);
}

// A download that fails midway drops its digests unfinished, each with an endless range queued:
// both threads leave it off (were one to hash 16 GiB of zeros, the test would run out its time).
TEST(DigestThreads, DigestsLeftUnfinishedEndTogether) {
    const int zero = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(zero, 0);
    auto digests = std::make_unique<DigestThreads>(std::vector<std::string>{"md5", "sha256"});
    digests->update(fox, 10);
    digests->update_from_file(os::Fd(zero), 0, std::uint64_t{16} << 30, "/dev/zero");
    digests.reset();
}

}  // namespace
}  // namespace brenvik::util

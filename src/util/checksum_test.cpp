/*
 * Tests the checksum functions on files written to a scratch directory: fixed digests, sameness
 * across block sizes, the order of the checks, messages naming a file that can't be read, exact
 * comparison, several digests from one descriptor, and Digest's end after hex().
 */
#include "util/checksum.h"

#include "os/fd.h"
#include "util/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <map>
#include <unistd.h>

namespace brenvik::util {
namespace {

using ::testing::HasSubstr;

class ChecksumTest : public ::testing::Test {
protected:
    // Writes the bytes under the scratch directory and returns the path for the calls under test.
    std::string write(const std::string& name, const std::string& bytes) {
        const std::string path = scratch_.str() + "/" + name;
        testing::write_file(path, bytes);
        return path;
    }

    // The message of the ChecksumError that the checksum of `path` throws.
    static std::string error_of(const std::string& path, const std::string& algorithm = "md5") {
        return testing::error_of<ChecksumError>([&] { generate_file_checksum(path, algorithm); });
    }

    testing::ScratchDirectory scratch_{"checksum"};
};

TEST_F(ChecksumTest, KnownDigests) {
    const std::string fox = "The quick brown fox jumps over the lazy dog";
    EXPECT_EQ(generate_file_checksum(write("empty", "")), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(generate_file_checksum(write("abc", "abc")), "900150983cd24fb0d6963f7d28e17f72");
    // Reads of 5 bytes cross the words of the text.
    EXPECT_EQ(generate_file_checksum(write("fox", fox), "md5", 5), "9e107d9d372bb6826bd81d3542a419d6");
    EXPECT_EQ(generate_file_checksum(write("abc2", "abc"), "sha256"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(generate_file_checksum(write("empty2", ""), "sha256"),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(ChecksumTest, BlockSizeDoesNotChangeTheDigest) {
    // A 1 MiB input of varied bytes, so a block hashed twice or skipped would change the digest.
    std::string pattern(1 << 20, '\0');
    for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>((i * 31 + i / 977) % 251);
    const std::string path = write("pattern", pattern);
    for (const char* algorithm : {"md5", "sha256"}) {
        Digest whole(algorithm);
        whole.update(pattern.data(), pattern.size());
        const std::string expected = whole.hex();
        // 4093 leaves a short last read (1048576 is no multiple of it); 64 KiB divides the file; 1
        // MiB equals it and 3 MiB exceeds it, so one read takes it all.
        for (const std::size_t block :
             {std::size_t{4093}, std::size_t{65536}, std::size_t{1} << 20, std::size_t{3} << 20}) {
            SCOPED_TRACE(std::string(algorithm) + " block " + std::to_string(block));
            EXPECT_EQ(generate_file_checksum(path, algorithm, block), expected);
        }
    }
}

TEST_F(ChecksumTest, UnsupportedAlgorithmIsRefusedBeforeTheFileIsOpened) {
    // Upper case, an unknown name, the empty name and a trailing space all fail, as names are
    // compared exactly.
    for (const char* algorithm : {"MD5", "sha1", "", "sha256 "}) {
        SCOPED_TRACE(algorithm);
        // The path does not exist, so getting the algorithm message rather than an open error
        // shows the algorithm is checked first.
        EXPECT_EQ(error_of(scratch_.str() + "/missing", algorithm), "Unsupported algorithm. Choose 'md5' or 'sha256'.");
        EXPECT_THROW(Digest{algorithm}, ChecksumError);
    }
}

TEST_F(ChecksumTest, FileThatCantBeReadIsNamed) {
    const std::string missing = scratch_.str() + "/missing.txt";
    EXPECT_THAT(error_of(missing), HasSubstr("'" + missing + "'"));
    EXPECT_THAT(error_of(missing), HasSubstr("No such file or directory"));
    // A directory opens but can't be read.
    EXPECT_THAT(error_of(scratch_.str()), HasSubstr("cannot read '" + scratch_.str() + "'"));
    // compare_checksums passes the open error on rather than returning false.
    EXPECT_THROW(compare_checksums(missing, "d41d8cd98f00b204e9800998ecf8427e"), ChecksumError);
}

TEST_F(ChecksumTest, CompareIsExact) {
    const std::string path = write("abc", "abc");
    EXPECT_TRUE(compare_checksums(path, "900150983cd24fb0d6963f7d28e17f72"));
    // Upper-case hex, a trailing space and the empty text all miss; so does a right MD5 text
    // checked as SHA-256.
    EXPECT_FALSE(compare_checksums(path, "900150983CD24FB0D6963F7D28E17F72"));
    EXPECT_FALSE(compare_checksums(path, "900150983cd24fb0d6963f7d28e17f72 "));
    EXPECT_FALSE(compare_checksums(path, ""));
    EXPECT_TRUE(compare_checksums(path, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", "sha256"));
    EXPECT_FALSE(compare_checksums(path, "900150983cd24fb0d6963f7d28e17f72", "sha256"));
}

// Several digests in one read of the file, from where it stands; a directory can't be read.
TEST_F(ChecksumTest, SeveralDigestsOfAFileInOneRead) {
    // The file holds "xabc" and the descriptor is moved past the x, so both digests must equal
    // those of "abc": reading starts where the descriptor stands.
    const std::string path = write("abc", "xabc");
    const os::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file);
    ASSERT_EQ(::lseek(file.get(), 1, SEEK_SET), 1);
    const std::map<std::string, std::string> found = generate_checksums_of(file.get(), path, {"md5", "sha256"});
    EXPECT_EQ(found, (std::map<std::string, std::string>{
                         {"md5", "900150983cd24fb0d6963f7d28e17f72"},
                         {"sha256", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}}));
    // A directory opens read-only but its read fails, which must surface as a ChecksumError naming
    // it.
    const os::Fd directory(::open(scratch_.str().c_str(), O_RDONLY | O_CLOEXEC));
    const std::string error = testing::error_of<ChecksumError>([&] {
        generate_checksums_of(directory.get(), scratch_.str(), {"md5", "sha256"});
    });
    EXPECT_THAT(error, HasSubstr("cannot read '" + scratch_.str() + "'"));
}

TEST(Digest, HexEndsTheInput) {
    Digest digest("md5");
    digest.update("a", 1);
    // Two updates give the digest of "abc" at once; the second hex() returns the same text, and
    // update after it throws.
    digest.update("bc", 2);
    EXPECT_EQ(digest.hex(), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(digest.hex(), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_THROW(digest.update("d", 1), std::logic_error);
}

}  // namespace
}  // namespace brenvik::util

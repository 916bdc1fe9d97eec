/*
 * Exercises the descriptor loops on files, pipes and failing descriptors. The tests cover pieces
 * sized by the buffer and an empty input. They check that read errors carry their errno and that
 * reads are gathered from a slow writer. They also send a large write through a small pipe, and
 * cut a write short with a nonblocking pipe and with a closed reader.
 */
#include "os/file_io.h"

#include "os/fd.h"
#include "util/test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace brenvik::os {
namespace {

using util::testing::ScratchDirectory;

// Everything `fd` gives until its end, in pieces of at most `block` bytes.
std::vector<std::string> pieces(int fd, std::size_t block) {
    std::vector<char> buffer(block);
    std::vector<std::string> got;
    // Each piece is copied, since its view points into `buffer`.
    read_pieces(fd, buffer, [&got](std::string_view piece) { got.emplace_back(piece); });
    return got;
}

Fd open_read(const std::filesystem::path& path) { return Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); }

TEST(FileIo, ReadPiecesHandsOverAFileInBufferSizedPieces) {
    const ScratchDirectory dir("file-io");
    util::testing::write_file(dir.path() / "f", "abcdefghij");
    // Ten bytes through a 4-byte buffer arrive as pieces of 4, 4 and 2.
    EXPECT_EQ(pieces(open_read(dir.path() / "f").get(), 4), (std::vector<std::string>{"abcd", "efgh", "ij"}));
    EXPECT_EQ(pieces(open_read(dir.path() / "f").get(), 64), (std::vector<std::string>{"abcdefghij"}));
}

TEST(FileIo, AnEmptyFileGivesNoPieceAndReadsFullToNothing) {
    const ScratchDirectory dir("file-io");
    util::testing::write_file(dir.path() / "empty", "");
    EXPECT_TRUE(pieces(open_read(dir.path() / "empty").get(), 16).empty());
    char buffer[16];
    EXPECT_EQ(read_full(open_read(dir.path() / "empty").get(), buffer), 0u);
}

// A directory opens for reading but can't be read: the read's errno travels in the ReadError.
TEST(FileIo, AnUnreadableFileThrowsReadErrorWithTheErrno) {
    const ScratchDirectory dir("file-io");
    const Fd directory = open_read(dir.path());
    ASSERT_TRUE(directory);
    char buffer[16];
    try {
        (void)read_full(directory.get(), buffer);
        ADD_FAILURE() << "no error";
    } catch (const ReadError& e) {
        EXPECT_EQ(e.code().value(), EISDIR);
    }
    EXPECT_THROW(pieces(directory.get(), 16), ReadError);
    // Descriptor -1 fails with EBADF, which is thrown as ReadError too.
    EXPECT_THROW(pieces(-1, 16), ReadError);
}

// A pipe hands over what was written so far: read_full waits for the rest, up to the end.
TEST(FileIo, ReadFullGathersShortReadsUntilTheBufferIsFullOrTheInputEnds) {
    Pipe pipe = make_pipe();
    std::thread writer([&pipe] {
        for (const char* part : {"ab", "cde", "fgh", "ij"}) {
            ASSERT_TRUE(write_all(pipe.write.get(), part));
            // The pauses make each part arrive as its own short read.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Closing the write end is what lets the second read_full see the end of the input.
        pipe.write.reset();
    });
    char buffer[6];
    // Reads of 2 and 3 bytes, then a 1-byte read for "f", fill the buffer and leave "gh" in the
    // pipe.
    EXPECT_EQ(read_full(pipe.read.get(), buffer), 6u);
    EXPECT_EQ(std::string(buffer, 6), "abcdef");
    // The second call gathers "gh" and "ij", then reads 0 and returns 4.
    EXPECT_EQ(read_full(pipe.read.get(), buffer), 4u) << "the input ended";
    EXPECT_EQ(std::string(buffer, 4), "ghij");
    writer.join();
}

TEST(FileIo, WriteAllWritesEverythingThroughAPipeFarSmallerThanTheData) {
    Pipe pipe = make_pipe();
    // F_SETPIPE_SZ returns the capacity it set, so a positive value means the pipe now holds far
    // less than the 1 MiB written.
    ASSERT_GT(::fcntl(pipe.write.get(), F_SETPIPE_SZ, 4096), 0);
    std::string data(1 << 20, '\0');
    // The letters cycle, so any lost or reordered byte changes the compared text.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
    std::string received;
    // The reader drains the pipe at the same time; without it, write_all would block once the pipe
    // filled.
    std::thread reader([&] {
        received = [&] {
            std::string all;
            for (const std::string& piece : pieces(pipe.read.get(), 1000)) all += piece;
            return all;
        }();
    });
    const Written written = write_all(pipe.write.get(), data);
    // Closing the write end before the join lets the reader see the end of the input.
    pipe.write.reset();
    reader.join();
    EXPECT_TRUE(written);
    EXPECT_EQ(written.count, data.size());
    EXPECT_EQ(written.error, 0);
    // Compared with ==, so a failure prints sizes rather than a megabyte of text.
    EXPECT_TRUE(received == data) << received.size() << " bytes of " << data.size();
}

// A pipe that takes part of the data and then no more (nobody reads, and it does not wait): the
// count says how much went, the error why the rest did not.
TEST(FileIo, WriteAllReportsTheCountWrittenBeforeARefusal) {
    Pipe pipe = make_pipe();
    const int capacity = ::fcntl(pipe.write.get(), F_SETPIPE_SZ, 4096);
    ASSERT_GT(capacity, 0);
    // In nonblocking mode, a full pipe refuses with EAGAIN instead of waiting for a reader.
    ASSERT_EQ(::fcntl(pipe.write.get(), F_SETFL, O_NONBLOCK), 0);
    const std::string data(static_cast<std::size_t>(capacity) * 4, 'x');
    const Written written = write_all(pipe.write.get(), data);
    EXPECT_FALSE(written);
    // The first write fills the empty pipe and returns short, and the next write gets EAGAIN.
    EXPECT_EQ(written.count, static_cast<std::size_t>(capacity)) << "the short write, then EAGAIN";
    EXPECT_EQ(written.error, EAGAIN);
    // write_all makes no call after the refusal, so errno still holds EAGAIN.
    EXPECT_EQ(errno, EAGAIN);
    pipe.write.reset();
    std::size_t arrived = 0;
    for (const std::string& piece : pieces(pipe.read.get(), 1000)) arrived += piece.size();
    EXPECT_EQ(arrived, written.count);

    Pipe closed = make_pipe();
    closed.read.reset();
    ::signal(SIGPIPE, SIG_IGN);
    const Written refused = write_all(closed.write.get(), "gone");
    EXPECT_FALSE(refused);
    EXPECT_EQ(refused.count, 0u);
    EXPECT_EQ(refused.error, EPIPE);
    // Empty data never enters the write loop, so error stays 0.
    EXPECT_TRUE(write_all(closed.write.get(), "")) << "nothing to write is never refused";
}

}  // namespace
}  // namespace brenvik::os

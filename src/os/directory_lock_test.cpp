#include "os/directory_lock.h"

#include "util/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>

namespace brenvik::os {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using util::testing::read_file;
using util::testing::write_file;

bool empty(const fs::path& dir) { return fs::directory_iterator(dir) == fs::directory_iterator(); }

// flock(1) on the directory, as `flock out brenvik-cli ...` takes it, is the user's: the program's
// own lock is a file of its own in the directory, there only while it is held.
TEST(DirectoryLock, AFlockOnTheDirectoryItselfIsNotWaitedFor) {
    const util::testing::ScratchDirectory scratch("lock-flocked");
    const Fd held(::open(scratch.str().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(held);
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
    {
        const DirectoryLock lock(scratch.str(), std::chrono::milliseconds(200));
        EXPECT_TRUE(fs::exists(scratch.path() / ".brenvik.lock"));
    }
    EXPECT_TRUE(empty(scratch.path()));
}

// Someone else holding the lock file is waited for, but not without end: the wait fails naming it.
TEST(DirectoryLock, AHeldLockIsWaitedForOnlySoLong) {
    const util::testing::ScratchDirectory scratch("lock-held");
    const std::string lock_file = scratch.str() + "/.brenvik.lock";
    write_file(lock_file, "");
    const Fd held(::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
    EXPECT_THAT(util::testing::error_of<LockTimeout>(
                    [&] { const DirectoryLock lock(scratch.str(), std::chrono::milliseconds(100)); }),
                HasSubstr("'" + lock_file + "' is held by another process"));
    ::flock(held.get(), LOCK_UN);
    { const DirectoryLock lock(scratch.str(), std::chrono::milliseconds(100)); }
    EXPECT_TRUE(fs::exists(lock_file));  // not made by the lock: not its to remove
}

// A file that takes the lock file's name while the lock is held (a row's file called so) is not
// removed with the lock, nor written.
TEST(DirectoryLock, OnlyItsOwnLockFileIsRemoved) {
    const util::testing::ScratchDirectory scratch("lock-own");
    const std::string lock_file = scratch.str() + "/.brenvik.lock";
    {
        const DirectoryLock lock(scratch.str());
        write_file(scratch.path() / "row", "a row's file");
        fs::rename(scratch.path() / "row", lock_file);
    }
    EXPECT_EQ(read_file(lock_file), "a row's file");
    { const DirectoryLock again(scratch.str()); }
    EXPECT_EQ(read_file(lock_file), "a row's file");
}

}  // namespace
}  // namespace brenvik::os

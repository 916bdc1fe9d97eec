#include "os/reserve.h"

#include "os/fd.h"
#include "os/test_mount.h"
#include "util/test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace brenvik::os {
namespace {

using util::testing::ScratchDirectory;

// 1 << 20 is 1048576, one MiB.
constexpr std::uint64_t mib = 1 << 20;

Fd create(const std::string& path) { return Fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)); }

struct stat stat_of(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) ADD_FAILURE() << "fstat: " << std::strerror(errno);
    return st;
}

// Bytes the file holds on disk, reading st_blocks as 512-byte units: 4 MiB reserved shows as at
// least 8192 blocks.
std::uint64_t on_disk(const struct stat& st) { return std::uint64_t(st.st_blocks) * 512; }

// Kept in length, the space is held and the file still ends where its bytes end; extended, it is
// as long as the reservation.
TEST(Reserve, HoldsTheSpaceAndKeepsOrExtendsTheLength) {
    const ScratchDirectory dir("reserve");
    const Fd kept = create(dir.str() + "/kept");
    const Fd extended = create(dir.str() + "/extended");
    ASSERT_TRUE(kept && extended);
    // Three bytes first, so the kept reservation starting at offset 3 lies wholly past the end and
    // must leave the length at 3.
    ASSERT_EQ(::write(kept.get(), "abc", 3), 3);
    const Reservation a = reserve(kept.get(), 3, 4 * mib, Length::kept);
    const Reservation b = reserve(extended.get(), 0, 4 * mib, Length::extended);
    // Unsupported is not a failure of reserve(), so the test skips rather than fails where the
    // scratch file system can't reserve.
    if (!a.supported || !b.supported) GTEST_SKIP() << "the scratch file system reserves nothing";
    ASSERT_TRUE(a) << std::strerror(a.error);
    ASSERT_TRUE(b) << std::strerror(b.error);
    EXPECT_EQ(stat_of(kept.get()).st_size, 3);
    EXPECT_GE(on_disk(stat_of(kept.get())), 4 * mib);
    EXPECT_EQ(stat_of(extended.get()).st_size, static_cast<off_t>(4 * mib));
    EXPECT_TRUE(reserve(kept.get(), 0, 0, Length::kept));  // nothing to reserve
}

// A disk too small refuses at once, with nothing of the file written and its space given back.
TEST(Reserve, AFullDiskRefusesWithItsErrorAndFreeSpaceIsTold) {
    const ScratchDirectory dir("reserve-full");
    // on_own_disk mounts a private file system over the scratch directory and runs the lambda
    // there. The lambda returns an empty string on success or a message naming what went wrong. An
    // absent result means no mount could be made.
    const auto said = testing::on_own_disk(dir.str(), "tmpfs", "size=1m", [&]() -> std::string {
        const Fd fd = create(dir.str() + "/big");
        const std::optional<std::uint64_t> before = free_space(fd.get());
        struct statvfs fs {};
        if (!before || ::statvfs(dir.str().c_str(), &fs) != 0) return "no free space told";
        // free_space() reads the file's file system through fstatvfs; it must agree with statvfs
        // of the mounted directory, f_bavail times f_frsize.
        if (*before != std::uint64_t{fs.f_bavail} * fs.f_frsize) return "free space is not statvfs's";
        // Bounds rather than an exact figure: anything from half a MiB to one MiB passes for the
        // free space of a disk mounted with size=1m.
        if (*before > mib || *before < mib / 2) return "free space " + std::to_string(*before) + " on a 1 MiB disk";
        const Reservation r = reserve(fd.get(), 0, 8 * mib, Length::kept);
        // 8 MiB on a 1 MiB disk must come back as a refusal carrying ENOSPC, not as unsupported.
        if (r.error != ENOSPC) return "error " + std::to_string(r.error) + ", not ENOSPC";
        if (stat_of(fd.get()).st_size != 0) return "the file got a length";
        // Half the free space still being granted shows that the refused 8 MiB did not keep what
        // it had reserved.
        if (!reserve(fd.get(), 0, *before / 2, Length::kept)) return "half the free space was refused";
        return "";
    });
    if (!said) GTEST_SKIP() << "no private tmpfs can be mounted here";
    EXPECT_EQ(*said, "");
}

// ramfs can't reserve: that is no error, and no zero is written in place of a reservation.
TEST(Reserve, AFileSystemThatCantReserveWritesNothing) {
    const ScratchDirectory dir("reserve-ramfs");
    const auto said = testing::on_own_disk(dir.str(), "ramfs", "", [&]() -> std::string {
        const Fd fd = create(dir.str() + "/f");
        for (const Length length : {Length::kept, Length::extended}) {
            const Reservation r = reserve(fd.get(), 0, 64 * mib, length);
            // ramfs must report unsupported with error 0, for both Length modes.
            if (r.supported || r.error != 0) return "ramfs reserved, or failed: " + std::to_string(r.error);
            const struct stat st = stat_of(fd.get());
            // Neither a length nor any block may appear: no zeros were written in place of the 64
            // MiB.
            if (st.st_size != 0 || st.st_blocks != 0) return "bytes were written: " + std::to_string(st.st_size);
        }
        return "";
    });
    if (!said) GTEST_SKIP() << "no private ramfs can be mounted here";
    EXPECT_EQ(*said, "");
}

}  // namespace
}  // namespace brenvik::os

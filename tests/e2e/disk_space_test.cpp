// The space of a DRS file whose record gives its size is reserved before its first byte is
// written: a disk too small fails the file at once, naming what it needs and what is free, and
// the reservation never passes for downloaded bytes, whatever stops the run.

#include "site.h"

#include <csignal>
#include <cstdio>
#include <sys/stat.h>
#include <thread>

namespace brenvik::e2e {
namespace {

constexpr std::uint64_t mib = 1 << 20;

std::uint64_t on_disk(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? std::uint64_t(st.st_blocks) * 512 : 0;
}

// The target as the download names it: the output directory, the row's empty path's "/", the
// remote path.
std::string target_of(const Site& site, const FileSpec& file) { return site.absolute_output() + "//" + file.path; }

class DiskSpace : public DrsRun {
protected:
    DiskSpace() : DrsRun(quick_retries()) {}
    std::string target_of(const FileSpec& file) const { return e2e::target_of(*this, file); }
};

// Served up to 64 KiB, then stalled: only a download that waited for the body could reach the
// stall rule and its retries. The file is refused before that, once; the rows after it go on.
TEST_F(DiskSpace, AFileLargerThanTheFreeSpaceFailsAtOnceNamingNeededAndFree) {
    const SmallDisk disk(output(), "4m");
    if (!disk.mounted()) GTEST_SKIP() << "tmpfs can't be mounted here: " << std::strerror(errno);
    const FileSpec big = add(portal::generated_file("big", 64 * mib, 5).at("/big.bin"));
    const FileSpec fits = add(portal::generated_file("fits", 2 * mib, 6).at("/fits.bin"));
    const FileSpec small = add("small", "small.txt", "/small.txt", "a small file");
    portal.add_fault(Fault::stall_after(64 * 1024, 60).for_id("big"));
    const std::uint64_t free_before = disk.free_bytes();
    const Result result = run({row(big), row(fits), row(small)}, {"--checksum", "--processes", "1", "--retries", "3"});

    EXPECT_EQ(result.status, 1) << result.err;
    const std::string line = failure_line(result.err, big.name, big.id);
    const std::string lead = "big.bin (big): not enough space for '" + target_of(big) +
                             "': it needs 64.0 MiB (67108864 bytes), '" + absolute_output() + "' has ";
    ASSERT_TRUE(line.starts_with(lead)) << line;
    unsigned long long free = 0;
    ASSERT_EQ(std::sscanf(line.c_str() + lead.size(), "%*s %*s (%llu bytes) free", &free), 1) << line;
    // What the disk had, less the mark's block or so.
    EXPECT_LE(free, free_before);
    EXPECT_GE(free + 64 * 1024, free_before);
    EXPECT_TRUE(line.ends_with(" free (No space left on device)")) << line;
    EXPECT_TRUE(lacks(result.err, "retry")) << result.err;
    EXPECT_TRUE(lacks(result.err, "stall")) << result.err;
    EXPECT_EQ(downloads("big").size(), 1u);
    EXPECT_EQ(file_md5(local(fits)), portal::md5_of(fits));
    EXPECT_EQ(read_file(local(small)), "a small file");
    EXPECT_EQ(tree(output()), (std::set<std::string>{"fits.bin", "small.txt"}));
}

// A body shorter than its record's size (read without --verify_size) gives back what was
// reserved for the rest: the files after it find the space free.
TEST_F(DiskSpace, AFileThatFitsIsUnaffectedAndAShortBodyGivesTheRestBack) {
    const SmallDisk disk(output(), "8m");
    if (!disk.mounted()) GTEST_SKIP() << "tmpfs can't be mounted here: " << std::strerror(errno);
    const FileSpec shorter = add(portal::generated_file("shorter", 2 * mib, 7).at("/shorter.bin"));
    portal.add_fault(Fault::set_member(Route::drs_object, "size", 6 * mib).for_id("shorter"));
    std::vector<Row> rows{row(shorter)};
    std::vector<FileSpec> after;
    for (std::uint64_t i = 0; i < 2; ++i) {
        after.push_back(add(
            portal::generated_file("a" + std::to_string(i), 3 * mib / 2, 8 + i).at("/a" + std::to_string(i) + ".bin")));
        rows.push_back(row(after.back()));
    }
    const Result result = run(rows, {"--checksum", "--processes", "1"});

    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(occurrences(result.out, "Checksum Validation: Successful"), 3u);
    EXPECT_EQ(file_md5(local(shorter)), portal::md5_of(shorter));
    EXPECT_LE(on_disk(local(shorter)), 2 * mib + 64 * 1024);
    for (const FileSpec& file : after) {
        EXPECT_EQ(file_md5(local(file)), portal::md5_of(file)) << file.id;
        EXPECT_LE(on_disk(local(file)), 3 * mib / 2 + 64 * 1024) << file.id;
    }
}

// Some portals' records give no reliable size: one far larger than the file (read without
// --verify_size) reserves what the reply says it brings, and a file that fits arrives.
TEST_F(DiskSpace, ARecordThatOverstatesItsSizeReservesWhatTheReplyBrings) {
    const SmallDisk disk(output(), "8m");
    if (!disk.mounted()) GTEST_SKIP() << "tmpfs can't be mounted here: " << std::strerror(errno);
    const FileSpec file = add(portal::generated_file("over", 3 * mib, 9).at("/over.bin"));
    portal.add_fault(Fault::set_member(Route::drs_object, "size", 10ull << 30).for_id("over"));
    const Result result = run({row(file)}, {"--checksum", "--processes", "1"});

    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(lacks(result.err, "not enough space")) << result.err;
    EXPECT_EQ(file_md5(local(file)), portal::md5_of(file));
}

class DiskSpaceKill : public DrsRun {
protected:
    static InstallOptions patient() {
        InstallOptions options = install_options();
        options.stall_timeout = 60;  // only the kill ends the stalled download
        return options;
    }
    DiskSpaceKill() : DrsRun(patient()) {}
};

// Killed while its space is reserved past its bytes: the partial file is as long as what arrived,
// and the rerun asks for the rest from there and ends byte-exact (a partial file as long as the
// reservation would be taken as complete, its zeros as the file's end).
TEST_F(DiskSpaceKill, AKilledDownloadResumesFromItsRealBytes) {
    const SmallDisk disk(output(), "32m");
    if (!disk.mounted()) GTEST_SKIP() << "tmpfs can't be mounted here: " << std::strerror(errno);
    const FileSpec file = add(portal::generated_file("killed", 8 * mib, 11).at("/killed.bin"));
    constexpr std::uint64_t arrived = 3 * mib;
    portal.add_fault(Fault::stall_after(arrived, 60).for_id("killed").limit(1));
    Process cli = install.start(args({row(file)}, {"--checksum", "--processes", "1"}));
    const fs::path part = local(file).string() + ".part";
    const std::string first_bytes = portal::generated_content(8 * mib, 11).substr(0, arrived);
    // Its first bytes, not its length: that is what a reservation must never fake.
    ASSERT_TRUE(eventually([&] {
        return fs::exists(part) && fs::file_size(part) >= arrived && read_file(part).substr(0, arrived) == first_bytes;
    })) << cli.err();
    EXPECT_GE(on_disk(part), 8 * mib);  // reserved, yet only the bytes that came count
    const std::vector<pid_t> workers = live_descendants(cli.pid());
    for (const pid_t worker : workers) ::kill(worker, SIGKILL);
    (void)cli.signal_and_wait(SIGKILL);
    EXPECT_TRUE(eventually([] { return live_descendants(::getpid()).empty(); }, 10s));
    EXPECT_EQ(fs::file_size(part), arrived);

    portal.clear_requests();
    const Result rerun = run({row(file)}, {"--checksum"});
    EXPECT_EQ(rerun.status, 0) << rerun.err;
    EXPECT_TRUE(contains(rerun.out, "Checksum Validation: Successful")) << rerun.out;
    EXPECT_EQ(file_md5(local(file)), portal::md5_of(file));
    const auto requests = downloads("killed");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Range"), "bytes=" + std::to_string(arrived) + "-");
    EXPECT_EQ(tree(output()), std::set<std::string>{"killed.bin"});
}

InstallOptions segmented() {
    InstallOptions options = install_options();
    options.http_extra = "  segment-min-size: 1048576\n";
    return options;
}

class SegmentedSpace : public DrsRun {
protected:
    SegmentedSpace() : DrsRun(segmented()) {}
    std::string target_of(const FileSpec& file) const { return e2e::target_of(*this, file); }

    // The fallocate calls of a run, every process of it counted by strace; absent where the run
    // can't be traced.
    std::optional<std::size_t> reservations(const std::vector<std::string>& run_args, Result& result) const {
        const fs::path strace = "/usr/bin/strace";
        if (!fs::exists(strace)) return std::nullopt;
        const fs::path trace = install.work_dir() / "fallocate.trace";
        std::vector<std::string> command{
            "-f", "-qq", "-e", "trace=fallocate", "-o", trace.string(), install.binary().string()};
        command.insert(command.end(), run_args.begin(), run_args.end());
        result = e2e::run(strace, command, RunOptions{install.work_dir(), 120s, {}});
        if (contains(result.err, "ptrace") || !fs::exists(trace)) return std::nullopt;
        return occurrences(read_file(trace), "fallocate(");
    }
};

// Four connections, one file: its space is reserved once, not per range or per reply; on a disk
// too small, refused before any range is written.
TEST_F(SegmentedSpace, ASegmentedDownloadReservesOnce) {
    const FileSpec file = add(portal::generated_file("seg", 16 * mib, 12).at("/seg.bin"));
    Result result;
    const auto count = reservations(args({row(file)}, {"--checksum", "--connections", "4"}), result);
    if (!count) GTEST_SKIP() << "strace can't trace here: " << result.err;
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(file_md5(local(file)), portal::md5_of(file));
    EXPECT_GE(downloads("seg").size(), 4u);
    EXPECT_EQ(*count, 1u);
}

TEST_F(SegmentedSpace, ASegmentedDownloadTooLargeForTheDiskIsRefusedBeforeAnyRange) {
    const SmallDisk disk(output(), "4m");
    if (!disk.mounted()) GTEST_SKIP() << "tmpfs can't be mounted here: " << std::strerror(errno);
    const FileSpec file = add(portal::generated_file("seg", 16 * mib, 13).at("/seg.bin"));
    portal.add_fault(Fault::stall_after(64 * 1024, 60).for_id("seg"));
    const Result result = run({row(file)}, {"--connections", "4", "--retries", "3"});

    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(failure_line(result.err, file.name, file.id)
                    .starts_with("seg.bin (seg): not enough space for '" + target_of(file) +
                                 "': it needs 16.0 MiB (16777216 bytes), '" + absolute_output() + "' has "))
        << result.err;
    EXPECT_TRUE(lacks(result.err, "retry")) << result.err;
    EXPECT_EQ(downloads("seg").size(), 1u);
    EXPECT_TRUE(tree(output()).empty());
}

}  // namespace
}  // namespace brenvik::e2e

// Downloads that meet in one tree: a task started twice, a row listed twice, a row whose file is
// named like another row's mark, a run kept alone in its directory with flock(1). Whatever the
// timing, a row reported "Successful" has the manifest's bytes, and no file of one row is
// written, removed or taken over by another.

#include "site.h"

#include <sys/stat.h>

namespace brenvik::e2e {
namespace {

constexpr std::uint64_t kib = 1024;

// Files of a few MiB take seconds, so that a second download meets the first one still writing.
portal::PortalOptions paced() {
    portal::PortalOptions options;
    options.rate_limit = 384 * kib;
    return options;
}

// Files from 1 MiB up may be fetched in ranges (with --connections).
InstallOptions segmentable() {
    InstallOptions options = install_options();
    options.http_extra = "  segment-min-size: 1048576\n";
    return options;
}

class TwoRuns : public DrsRun {
protected:
    TwoRuns() : DrsRun(segmentable(), paced()) {}

    std::uint64_t size_of(const fs::path& file) const {
        std::error_code error;
        const std::uintmax_t size = fs::file_size(file, error);
        return error ? 0 : size;
    }
    // Whether the first download has begun writing its partial file (and so made its mark).
    bool writing(const std::string& target) const {
        return size_of(target + ".part") >= 64 * kib && fs::exists(target + ".part.state");
    }
};

// The safety every outcome keeps: a run ended with status 0 reported its file "Successful", so
// the file must be the manifest's.
void expect_success_is_true(const Result& result, const fs::path& target, const std::string& md5) {
    if (result.status != 0) return;
    EXPECT_TRUE(contains(result.out, "Checksum Validation: Successful"));
    EXPECT_EQ(file_md5(target), md5) << "reported Successful: " << result.out;
}

// A second run of the same manifest while the first is still writing: it must not take the first
// one's live .part for a leftover and append to it.
TEST_F(TwoRuns, ASecondRunNeverTakesOverTheFirstOnesPartialFile) {
    const FileSpec file = add(portal::generated_file("big", 3 << 20, 21));
    const std::string target = local("/big").string();
    const std::vector<std::string> args = this->args({row(file)}, {"--checksum"});

    Process first = install.start(args);
    ASSERT_TRUE(eventually([&] { return writing(target); }, 60s)) << first.err();
    const Result second = install.run(args, RunOptions{{}, 120s, {}});
    const Result one = first.wait(120s);

    expect_success_is_true(one, target, portal::md5_of(file));
    expect_success_is_true(second, target, portal::md5_of(file));
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(file_md5(target), portal::md5_of(file));
    EXPECT_EQ(tree(output()), std::set<std::string>{"big"});
}

// The same row twice in one run, each copy in a worker of its own; one copy's record is slow to
// come, so that it looks for a leftover while the other copy writes.
TEST_F(TwoRuns, ARowListedTwiceUnderTwoProcessesNeverReportsAMixedFile) {
    const FileSpec file = add(portal::generated_file("twice", 3 << 20, 22));
    portal.add_fault(Fault::drip(Route::drs_object, 10).for_id("twice").limit(1));
    const Result result = run({row(file), row(file)}, {"--checksum", "--processes", "2"});

    const std::string target = local("/twice").string();
    expect_success_is_true(result, target, portal::md5_of(file));
    EXPECT_EQ(occurrences(result.out, report(file.name, file.id, "Successful")), 2u) << result.out << result.err;
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(tree(output()), std::set<std::string>{"twice"});
}

// Row 2's file is named like row 1's mark and lands while row 1 is still writing: row 1's mark
// writes and its commit touch only its own mark, so both files are there at the end.
TEST_F(TwoRuns, AFileNamedLikeAnotherDownloadsMarkIsNeitherWrittenNorRemoved) {
    struct Case {
        const char* title;
        std::vector<std::string> options;
    };
    const Case cases[] = {
        {"one connection", {"--checksum"}},
        {"in ranges", {"--checksum", "--connections", "2"}},
    };
    const FileSpec slow = add(portal::generated_file("slow", 3 << 20, 23));
    const FileSpec named = add("named", "slow.part.state", "/slow.part.state", "the file of row 2\n");
    const std::string target = local("/slow").string();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        fs::remove_all(output());

        Process first = install.start(this->args({row(slow)}, c.options));
        ASSERT_TRUE(eventually([&] { return writing(target); }, 60s)) << first.err();
        const Result second = run({row(named)}, c.options);
        const Result one = first.wait(120s);

        EXPECT_EQ(second.status, 0) << second.err;
        EXPECT_EQ(one.status, 0) << one.err;
        EXPECT_EQ(file_md5(target), portal::md5_of(slow));
        EXPECT_EQ(read_file(target + ".part.state"), "the file of row 2\n");
        EXPECT_EQ(tree(output()), (std::set<std::string>{"slow", "slow.part.state"}));
    }
}

// `flock out brenvik-cli ... --output_directory out` keeps one run per directory; the run's own
// coordination must not wait for that lock, which its parent holds until the run ends.
TEST_F(TwoRuns, ARunUnderFlockOnItsOutputDirectoryEnds) {
    if (::access("/usr/bin/flock", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/flock";
    const FileSpec top = add("top", "top.bin", "/top.bin", "a file in the output directory itself\n");
    const FileSpec deeper = add("deeper", "d.bin", "/sub/d.bin", "a file below it\n");
    fs::create_directories(output());
    std::vector<std::string> all{output().string(), install.binary().string()};
    for (const std::string& arg : args({row(top), row(deeper)}, {"--checksum"})) all.push_back(arg);
    const Result result = e2e::run("/usr/bin/flock", all, RunOptions{install.work_dir(), 120s, {}});

    EXPECT_FALSE(result.timed_out) << "the run waited for the lock flock(1) holds";
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(read_file(local("/top.bin")), "a file in the output directory itself\n");
    EXPECT_EQ(read_file(local("/sub/d.bin")), "a file below it\n");
    EXPECT_EQ(tree(output()), (std::set<std::string>{"top.bin", "sub", "sub/d.bin"}));
}

}  // namespace
}  // namespace brenvik::e2e

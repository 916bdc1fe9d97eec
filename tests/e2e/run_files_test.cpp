// The run's own files, --results and --failed_manifest, attacked from outside: named as the
// manifest, left behind by a run that never started, on a full disk, and what a killed or
// interrupted run leaves of them.

#include "cli/manifest/manifest.h"
#include "site.h"

#include <algorithm>
#include <fstream>
#include <thread>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

namespace brenvik::e2e {
namespace {

using Cells = std::vector<std::string>;

class RunFiles : public DrsRun {
protected:
    fs::path work(const std::string& name) const { return install.work_dir() / name; }

    // Files of `dir` whose name starts with `stem` and goes on: the temporary files of a
    // ReplacingFile for <dir>/<stem>.
    static std::vector<std::string> temporaries(const fs::path& dir, const std::string& stem) {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(dir)) {
            const std::string name = entry.path().filename().string();
            if (name.size() > stem.size() && name.starts_with(stem + ".")) found.push_back(name);
        }
        return found;
    }
};

// Every spelling of the manifest given as --results is refused at start-up, before any request,
// and the manifest is as it was.
TEST_F(RunFiles, ARecordNamingTheManifestIsRefusedAndTheManifestKept) {
    const FileSpec file = add("a", "a.txt", "/s/a.txt", "a");
    const fs::path manifest = manifest_of({row(file)});
    const std::string text = read_file(manifest);
    fs::create_symlink("manifest.tsv", work("link.tsv"));
    fs::create_hard_link(manifest, work("hard.tsv"));
    fs::create_directories(work("sub"));
    for (const char* spelling : {"manifest.tsv", "./manifest.tsv", "sub/../manifest.tsv", "link.tsv", "hard.tsv"}) {
        SCOPED_TRACE(spelling);
        const Result r = Site::run(manifest, {"--results", spelling}, "out", 90s);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.err, std::string("brenvik-cli: error: --results: '") + spelling + "' is the manifest"));
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(read_file(manifest), text);
        EXPECT_TRUE(temporaries(install.work_dir(), "manifest.tsv").empty());
    }
    EXPECT_EQ(portal.count(), 0u);
    EXPECT_FALSE(fs::exists(output()));
}

// The failed manifest may name the manifest (the rerun recipe with the same options): it is read
// whole first, and replaced by what is left only at the end of the run.
TEST_F(RunFiles, AFailedManifestThatIsTheManifestBecomesWhatIsLeft) {
    const FileSpec file = add("a", "a.txt", "/s/a.txt", "a");
    const Row gone{"gone", "g.txt", "/s/g.txt", "x"};
    const fs::path manifest = manifest_of({row(file), gone});
    const Result r = Site::run(manifest, {"--failed_manifest", "manifest.tsv"}, "out", 90s);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(portal.count(portal::Route::file), 1u);
    const cli::Manifest left = cli::read_manifest(manifest.string());
    ASSERT_EQ(left.rows.size(), 1u);
    EXPECT_EQ(left.rows[0][0], "gone");
    EXPECT_TRUE(temporaries(install.work_dir(), "manifest.tsv").empty());
}

// The manifest as its own to-do list, shard by shard: each shard's run keeps the other shards' rows
// in it, so two runs do every row once, and the file ends with only the row that can't be fetched.
TEST_F(RunFiles, ShardsOfAManifestThatIsItsOwnFailedManifestDropNoRow) {
    std::vector<Row> rows;
    for (int i = 1; i <= 6; ++i) {
        const std::string n = std::to_string(i);
        rows.push_back(row(add("g" + n, "g" + n + ".txt", "/s/g" + n + ".txt", "row " + n)));
    }
    rows.push_back(Row{"gone", "gone.txt", "/s/gone.txt", "x"});  // row 7, of shard 1
    const fs::path manifest = manifest_of(rows);
    const struct {
        const char* shard;
        int status;  // the row that can't be fetched is shard 1's
    } runs[] = {{"1/2", 1}, {"2/2", 0}, {"1/2", 1}};
    for (const auto& run : runs) {
        SCOPED_TRACE(run.shard);
        const Result r = Site::run(manifest, {"--failed_manifest", "manifest.tsv", "--shard", run.shard}, "out", 90s);
        EXPECT_EQ(r.status, run.status) << r.err;
    }
    for (int i = 1; i <= 6; ++i) EXPECT_EQ(downloads("g" + std::to_string(i)).size(), 1u) << i;
    const cli::Manifest left = cli::read_manifest(manifest.string());
    ASSERT_EQ(left.rows.size(), 1u);
    EXPECT_EQ(left.rows[0][0], "gone");
    EXPECT_EQ(left.rows[0].back(), "1/2");
}

// A row over a manifest limit is held cut, so the failed manifest gives it as its lines are in the
// manifest, byte for byte (a quoted cell with a line end, a CRLF, a cell of 70,000 bytes); a rerun
// of the failed manifest then fails it again instead of fetching a row the manifest never had.
TEST_F(RunFiles, ARowOverALimitGoesIntoTheFailedManifestByteForByte) {
    const FileSpec file = add("a", "a.txt", "/s/a.txt", "a");
    const std::string huge = "\"" + std::string(70000, 'n') + "\nend\"";
    const std::string over = "big\tbig.txt\t/s/big.txt\t" + huge + "\r\n";
    const Row a = row(file);
    install.write_file(work("in.tsv"), "DRS_ID\tFILE_NAME\tPATH\tMD5_CHECKSUM\n" + over + a[0] + "\t" + a[1] + "\t" +
                                           a[2] + "\t" + a[3] + "\n");
    for (const char* manifest : {"in.tsv", "left.tsv"}) {
        SCOPED_TRACE(manifest);
        const Result r = Site::run(work(manifest), {"--failed_manifest", "left.tsv"}, "out", 90s);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.err, "big.txt (big): ")) << r.err;
        EXPECT_EQ(read_file(work("left.tsv")), "DRS_ID\tFILE_NAME\tPATH\tMD5_CHECKSUM\n" + over);
    }
    EXPECT_EQ(portal.count(Route::drs_object), 1u) << "only row a, once";
}

// The same row from a manifest that is read through a pipe, and from one that an editor replaces
// (a new file renamed over it) while the run goes on: the bytes the run read are the ones copied.
TEST_F(RunFiles, ARowOverALimitIsCopiedFromTheBytesTheRunRead) {
    const FileSpec file = add("slow", "slow.txt", "/s/slow.txt", std::string(4096, 's'));
    portal.add_fault(Fault::stall_after(1000, 600).for_id("slow"));
    const std::string over = "big\tbig.txt\t/s/big.txt\t" + std::string(70000, 'n') + "\n";
    const Row a = row(file);
    const std::string header = "DRS_ID\tFILE_NAME\tPATH\tMD5_CHECKSUM\n";
    const std::string text = header + over + a[0] + "\t" + a[1] + "\t" + a[2] + "\t" + a[3] + "\n";
    for (const bool piped : {true, false}) {
        SCOPED_TRACE(piped ? "a pipe" : "a file replaced");
        portal.clear_requests();
        fs::remove(work("in.tsv"));
        std::thread writer;
        if (piped) {
            ASSERT_EQ(::mkfifo(work("in.tsv").c_str(), 0600), 0);
            writer = std::thread([&] { install.write_file(work("in.tsv"), text); });
        } else {
            install.write_file(work("in.tsv"), text);
        }
        Process cli = install.start(Site::args(work("in.tsv"), {"--failed_manifest", "left.tsv"}, output()));
        ASSERT_TRUE(eventually([&] { return portal.count(Route::file) >= 1; })) << cli.err();
        if (writer.joinable()) writer.join();
        if (!piped) {
            install.write_file(work("new.tsv"), header + std::string(50, '#') + "\n");
            fs::rename(work("new.tsv"), work("in.tsv"));
        }
        const Result r = cli.wait(90s);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(read_file(work("left.tsv")), header + over + a[0] + "\t" + a[1] + "\t" + a[2] + "\t" + a[3] + "\n")
            << r.err;
    }
}

// A manifest written over in place during the run, its modification time then set back (as
// `touch -r` or `cp -p` do): the bytes the run read are gone, which is said; the failed manifest
// is not given what the run never read.
TEST_F(RunFiles, AManifestWrittenOverInPlaceIsSaidNotCopied) {
    const FileSpec file = add("slow", "slow.txt", "/s/slow.txt", std::string(4096, 's'));
    portal.add_fault(Fault::stall_after(1000, 600).for_id("slow"));
    const Row a = row(file);
    const std::string header = "DRS_ID\tFILE_NAME\tPATH\tMD5_CHECKSUM\n";
    const std::string rest = a[0] + "\t" + a[1] + "\t" + a[2] + "\t" + a[3] + "\n";
    const std::string text = header + "big\tbig.txt\t/s/big.txt\t" + std::string(70000, 'n') + "\n" + rest;
    install.write_file(work("in.tsv"), text);
    const auto modified = fs::last_write_time(work("in.tsv"));
    Process cli = install.start(Site::args(work("in.tsv"), {"--failed_manifest", "left.tsv"}, output()));
    ASSERT_TRUE(eventually([&] { return portal.count(Route::file) >= 1; })) << cli.err();
    {
        std::fstream in_place(work("in.tsv"), std::ios::in | std::ios::out | std::ios::binary);
        in_place.seekp(static_cast<std::streamoff>(header.size()));
        in_place << "EDITED\tedited.txt\t/s/edited.txt\t";
    }
    fs::last_write_time(work("in.tsv"), modified);
    const Result r = cli.wait(90s);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "brenvik-cli: error: --failed_manifest: can't read the manifest")) << r.err;
    EXPECT_TRUE(contains(r.err, "it was changed during the run")) << r.err;
    EXPECT_FALSE(fs::exists(work("left.tsv")));
}

// The failed manifest would replace the results file at the end: one file for both is refused,
// whether it is there already or not.
TEST_F(RunFiles, TheResultsFileAndTheFailedManifestMustBeTwoFiles) {
    const FileSpec file = add("a", "a.txt", "/s/a.txt", "a");
    install.write_file(work("last.tsv"), "last run\n");
    fs::create_symlink("last.tsv", work("last-link.tsv"));
    fs::create_symlink("later.tsv", work("dangling.tsv"));  // the results would be made at later.tsv
    const struct {
        const char* results;
        const char* failed;
    } pairs[] = {{"r.tsv", "./r.tsv"}, {"last.tsv", "last-link.tsv"}, {"dangling.tsv", "later.tsv"}};
    for (const auto& pair : pairs) {
        SCOPED_TRACE(std::string(pair.results) + " and " + pair.failed);
        const Result r = run({row(file)}, {"--results", pair.results, "--failed_manifest", pair.failed});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(
            r.err, std::string("brenvik-cli: error: --failed_manifest: '") + pair.failed + "' is the --results file"));
    }
    EXPECT_FALSE(fs::exists(work("r.tsv")));
    EXPECT_FALSE(fs::exists(work("later.tsv")));
    EXPECT_EQ(read_file(work("last.tsv")), "last run\n");
    EXPECT_EQ(portal.count(), 0u);
}

// What a run's own files can't be is refused at start-up, before any request, and left as it is:
// a failed manifest that is a pipe, a device or a link (its rename would put a regular file there;
// /dev/stdout is a link to a regular file when the output goes to one), and a results pipe that
// nobody reads (it would hold the run for good).
TEST_F(RunFiles, ARecordPathThatIsNoFileForItIsRefusedAtStartUp) {
    const FileSpec file = add("a", "a.txt", "/s/a.txt", "a");
    ASSERT_EQ(::mkfifo(work("pipe").c_str(), 0600), 0);
    install.write_file(work("file.tsv"), "kept\n");
    fs::create_symlink("file.tsv", work("link.tsv"));
    const struct {
        std::vector<std::string> options;
        const char* error;
    } cases[] = {
        {{"--failed_manifest", "pipe"}, "--failed_manifest: 'pipe' is not a regular file"},
        {{"--failed_manifest", "/dev/null"}, "--failed_manifest: '/dev/null' is not a regular file"},
        {{"--failed_manifest", "link.tsv"}, "--failed_manifest: 'link.tsv' is not a regular file"},
        {{"--results", "pipe"}, "--results: 'pipe' can't be written: No such device or address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        const Result r = Site::run(manifest_of({row(file)}), c.options, "out", 30s);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.err, std::string("brenvik-cli: error: ") + c.error)) << r.err;
    }
    EXPECT_TRUE(fs::is_fifo(work("pipe")));
    EXPECT_TRUE(fs::is_symlink(work("link.tsv")));
    EXPECT_EQ(read_file(work("file.tsv")), "kept\n");
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
    EXPECT_EQ(portal.count(), 0u);
}

// A failed manifest that can't be put in place at the end (a full disk) is said, and the run still
// ends as it went: the count of failed files last, status 1.
TEST_F(RunFiles, AFailedManifestThatCantBeWrittenStillEndsTheRunWithItsCount) {
    const fs::path disk = install.root() / "small";
    const SmallDisk small(disk, "64k");
    if (!small.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
    small.fill();
    const FileSpec file = add("a", "a.txt", "/s/a.txt", "a");
    const Row gone{"gone", "g.txt", "/s/g.txt", "x"};
    const Result r = run({row(file), gone}, {"--failed_manifest", (disk / "left.tsv").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "brenvik-cli: error: --failed_manifest: ")) << r.err;
    EXPECT_EQ(last_line(r.err), "1 of 2 files failed");
    EXPECT_FALSE(fs::exists(disk / "left.tsv"));
    EXPECT_TRUE(temporaries(disk, "left.tsv").empty());
}

// A run that never starts leaves the last run's results and failed manifest as they were: a
// command-line error after the options were read (an empty BRENVIK_PASSWORD), and a manifest
// that can't be read.
TEST_F(RunFiles, ARunThatNeverStartsLeavesTheLastRunsRecordsAlone) {
    const FileSpec file = add("a", "a.txt", "/s/a.txt", "a");
    const std::string last_results = "status\tidentifier\nfetched\ta\n";
    const std::string last_left = "DRS_ID\tFILE_NAME\tPATH\tMD5_CHECKSUM\n";
    install.write_file(work("results.tsv"), last_results);
    install.write_file(work("left.tsv"), last_left);
    const std::vector<std::string> records{"--results", "results.tsv", "--failed_manifest", "left.tsv"};
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::vector<std::string> env;
        int status;
    };
    std::vector<std::string> without = args({row(file)}, records);
    const auto at = std::find(without.begin(), without.end(), "--password");
    without.erase(at, at + 2);
    const Case cases[] = {
        {"an empty BRENVIK_PASSWORD", without, {"BRENVIK_PASSWORD="}, 2},
        {"a manifest that is not there", Site::args(work("missing.tsv"), records, "out"), {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RunOptions options;
        options.env = c.env;
        const Result r = install.run(c.args, options);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(read_file(work("results.tsv")), last_results);
        EXPECT_EQ(read_file(work("left.tsv")), last_left);
        EXPECT_TRUE(temporaries(install.work_dir(), "left.tsv").empty());
    }
}

// A results file that fills its disk is no reason to stop: every row is fetched, the run says once
// that the results file is incomplete, ends with status 1 and writes its failed manifest.
TEST_F(RunFiles, AResultsFileOnAFullDiskStopsNoDownload) {
    std::vector<Row> rows;
    for (int i = 0; i < 6; ++i) rows.push_back(row(add_text("f" + std::to_string(i))));
    rows.push_back(Row{"gone", "gone.txt", "/s/gone.txt", md5_hex("x")});
    const Result r = run(rows, {"--results", "/dev/full", "--failed_manifest", "left.tsv", "--processes", "2"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(occurrences(r.err, "--results: '/dev/full'"), 1u) << r.err;
    EXPECT_TRUE(contains(r.err, "the results file is incomplete"));
    EXPECT_EQ(last_line(r.err), "1 of 7 files failed");
    for (std::size_t i = 0; i + 1 < rows.size(); ++i) EXPECT_TRUE(fs::exists(local(rows[i][2]))) << rows[i][0];
    const cli::Manifest left = cli::read_manifest(work("left.tsv").string());
    ASSERT_EQ(left.rows.size(), 1u);
    EXPECT_EQ(left.rows[0][0], "gone");
}

// The same on a real file system that fills up mid-run: the lines that fitted are whole.
TEST_F(RunFiles, AResultsFileThatFillsItsDiskMidRunKeepsWholeLines) {
    const fs::path disk = install.root() / "small";
    const SmallDisk small(disk, "64k");
    if (!small.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
    // All but one page taken: the header fits, a few lines more, then the disk is full.
    const std::uint64_t page = small.block_size();
    small.fill(page);
    ASSERT_EQ(small.free_bytes(), page);

    std::vector<Row> rows;
    const std::string long_name(200, 'n');
    for (int i = 0; i < 40; ++i) {
        const std::string id = "f" + std::to_string(i);
        rows.push_back(row(add(id, long_name + id, "/s/" + long_name + id, "bytes of " + id)));
    }
    const fs::path results = disk / "results.tsv";
    const Result r = run(rows, {"--results", results.string(), "--failed_manifest", "left.tsv"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(occurrences(r.err, "the results file is incomplete"), 1u) << r.err;
    EXPECT_EQ(last_line(r.out), "Finished the Download Process");
    for (const Row& each : rows) EXPECT_TRUE(fs::exists(local(each[2]))) << each[0];
    const std::string text = read_file(results);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n') << "no half line";
    const cli::Manifest read = cli::read_manifest(results.string());
    EXPECT_GT(read.rows.size(), 0u);
    EXPECT_LT(read.rows.size(), rows.size());
    for (const Cells& line : read.rows) {
        EXPECT_EQ(line.size(), 10u);
        EXPECT_EQ(line[0], "fetched");
        EXPECT_EQ(line[9], std::to_string(std::stoi(line[1].substr(1)) + 1)) << line[1];
    }
    EXPECT_TRUE(cli::read_manifest(work("left.tsv").string()).rows.empty());
}

// Stops a run while its one row stalls; the failed manifest's temporary file exists at no time
// before the end of the run, so a SIGKILL leaves none.
TEST_F(RunFiles, ASigkilledRunLeavesNoTemporaryFile) {
    const FileSpec big = add_generated("g", 100000);
    portal.add_fault(Fault::stall_after(40000, 60));
    Process cli = install.start(args({row(big)}, {"--failed_manifest", "left.tsv", "--results", "results.tsv"}));
    ASSERT_TRUE(eventually([&] { return portal.count(Route::file) >= 1; })) << cli.err();
    EXPECT_TRUE(temporaries(install.work_dir(), "left.tsv").empty());
    (void)cli.signal_and_wait(SIGKILL);
    EXPECT_TRUE(eventually([] { return live_descendants(::getpid()).empty(); }, 10s));
    EXPECT_TRUE(temporaries(install.work_dir(), "left.tsv").empty());
}

// A signal while the login waits for its reply ends the run as the README says: the interrupted
// line and 128 + the signal's number, nothing left behind, the last run's records untouched.
TEST_F(RunFiles, ASignalDuringTheLoginEndsTheRunWithTheInterruptedLine) {
    const FileSpec file = add("a", "a.txt", "/s/a.txt", "a");
    const std::string last_results = "status\tidentifier\nfetched\ta\n";
    struct Case {
        int signal;
        const char* name;
        int status;
    };
    for (const Case& c : {Case{SIGTERM, "SIGTERM", 143}, Case{SIGINT, "SIGINT", 130}}) {
        SCOPED_TRACE(c.name);
        portal.clear_faults();
        portal.clear_requests();
        portal.add_fault(Fault::drip(Route::login, 1000));  // a reply of one byte a second
        install.write_file(work("results.tsv"), last_results);
        Process cli = install.start(args({row(file)}, {"--failed_manifest", "left.tsv", "--results", "results.tsv"}));
        ASSERT_TRUE(eventually([&] { return portal.count(Route::login) >= 1; })) << cli.err();
        const Result r = cli.signal_and_wait(c.signal);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(last_line(r.err), std::string("brenvik-cli: interrupted by ") + c.name);
        EXPECT_TRUE(temporaries(install.work_dir(), "left.tsv").empty());
        EXPECT_FALSE(fs::exists(work("left.tsv")));
        EXPECT_EQ(read_file(work("results.tsv")), last_results);
        EXPECT_EQ(portal.count(Route::drs_object), 0u);
    }
}

// A signal in the moments where no watch is on is held back: between the results file's start and
// the pool's first look for signals it goes to the pool, so the run ends with its line and status
// and the results file names every row; once the pool has ended (its watch gone), or the login's
// watch has gone with an error (a manifest that can't be read), it is too late to stop anything,
// and the run ends as it went. gdb stops the run right there and sends it.
TEST_F(RunFiles, ASignalAsTheRunStartsOrEndsIsHeldBack) {
    const fs::path gdb = "/usr/bin/gdb";
    if (!fs::exists(gdb)) GTEST_SKIP() << "needs gdb";
    const FileSpec file = add("a", "a.txt", "/s/a.txt", "a");
    const struct {
        const char* where;  // the function after whose return the signal comes
        const char* exit;   // as gdb says it
        const char* line;   // the run's last line
        const char* status;  // the row's in the results file; none when the run never started
        std::size_t downloads;
    } cases[] = {
        {"brenvik::cli::RunResults::start", "exited with code 0217", "brenvik-cli: interrupted by SIGTERM", "not_started", 0},
        {"brenvik::os::InterruptWatch::~InterruptWatch", "exited normally", "Finished the Download Process", "fetched", 1},
        {"brenvik::cli::RunResults::finish", "exited normally", "Finished the Download Process", "fetched", 1},
        {"brenvik::os::ExitOnInterrupt::~ExitOnInterrupt", "exited with code 01", "can't read the manifest", nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        portal.clear_requests();
        fs::remove_all(output());
        fs::remove(work("results.tsv"));
        const fs::path manifest = c.status ? manifest_of({row(file)}) : work("missing.tsv");
        std::vector<std::string> command{"-nx", "-batch",
                                         "-ex", "handle SIGTERM nostop noprint pass",
                                         "-ex", std::string("break ") + c.where,
                                         "-ex", "run",
                                         "-ex", "finish",
                                         "-ex", "call (int)kill((int)getpid(), 15)",
                                         "-ex", "continue",
                                         "--args", install.binary().string()};
        for (const std::string& a : Site::args(manifest, {"--results", "results.tsv"}, output())) command.push_back(a);
        const Result r = e2e::run(gdb, command, RunOptions{install.work_dir(), 120s, {}});
        if (contains(r.out + r.err, "ptrace")) GTEST_SKIP() << "gdb can't trace here: " << r.err;
        ASSERT_TRUE(contains(r.out, "Breakpoint 1, ")) << r.out << r.err;
        EXPECT_TRUE(contains(r.out, c.exit)) << r.out;
        EXPECT_TRUE(contains(r.out + r.err, c.line)) << r.out << r.err;
        if (!c.status) {
            EXPECT_FALSE(fs::exists(work("results.tsv")));
            continue;
        }
        const cli::Manifest results = cli::read_manifest(work("results.tsv").string());
        ASSERT_EQ(results.rows.size(), 1u);
        EXPECT_EQ(results.rows[0][0], c.status);
        EXPECT_EQ(portal.count(Route::file), c.downloads);
    }
}

}  // namespace
}  // namespace brenvik::e2e

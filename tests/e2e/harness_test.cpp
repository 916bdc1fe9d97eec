// The harness itself: what the other end-to-end tests rely on.

#include "harness.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

namespace brenvik::e2e {
namespace {

// Each stream gets more bytes than a pipe holds, so the child blocks unless run drains stdout and
// stderr together.
TEST(Harness, RunCapturesBothStreamsApartAndTheExitStatus) {
    // More than a pipe holds on each stream, so reading only one of them would deadlock.
    const Result r = run("/bin/sh", {"-c", "head -c 200000 /dev/zero; head -c 150000 /dev/zero >&2; exit 7"});
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.out.size(), 200000u);
    EXPECT_EQ(r.err.size(), 150000u);
    EXPECT_FALSE(r.timed_out);
}

TEST(Harness, ArgumentsArriveUnchangedAndStdinIsEmpty) {
    // "sh" becomes $0; the four later strings are printed each followed by "|", the empty one
    // giving "||". cat then adds nothing only if stdin is empty.
    const std::vector<std::string> args{"-c", "printf '%s|' \"$@\"; cat", "sh", "a b", "$(id)", "", "'\"*"};
    const Result r = run("/bin/sh", args);
    EXPECT_EQ(r.out, "a b|$(id)||'\"*|");
}

TEST(Harness, DeathBySignalIs128PlusTheSignal) {
    // The shell sends SIGTERM to itself, so the expected status is 128 + 15 = 143.
    EXPECT_EQ(run("/bin/sh", {"-c", "kill -TERM $$"}).status, 128 + SIGTERM);
}

TEST(Harness, TimeoutKillsTheWholeGroupAndFailsTheTest) {
    Result r;
    // A one-second limit against 30-second sleeps forces the timeout; EXPECT_NONFATAL_FAILURE
    // requires run to record a failure mentioning "did not end" without stopping this test.
    EXPECT_NONFATAL_FAILURE(r = run("/bin/sh", {"-c", "sleep 30 & sleep 30"}, {{}, 1s, {}}), "did not end");
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.status, 128 + SIGKILL);
}

TEST(Harness, StartedProcessTakesSignalsAndShowsItsOutput) {
    Process p = start("/bin/sh", {"-c", "trap 'echo got-int; exit 3' INT; echo ready; while :; do sleep 0.05; done"});
    // Waiting for "ready" ensures the trap is set; an earlier SIGINT would end the shell with 128
    // + SIGINT, not 3.
    ASSERT_TRUE(p.wait_for_output("ready", 10s));
    p.signal_group(SIGINT);
    const Result r = p.wait(10s);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "ready\ngot-int\n");
}

TEST(Harness, OrphansOfAChildStayVisibleUnderTheTest) {
    // The sleep's streams go to /dev/null so it doesn't keep the captured pipes open after sh
    // exits.
    const Result r = run("/bin/sh", {"-c", "sleep 30 >/dev/null 2>&1 & echo $!"});
    const pid_t orphan = static_cast<pid_t>(std::stol(r.out));
    const auto live = live_descendants(::getpid());
    EXPECT_NE(std::find(live.begin(), live.end(), orphan), live.end());
    ::kill(orphan, SIGKILL);
}

TEST(Harness, InstallationHoldsTheProgramBesideItsDataDirectory) {
    portal::Portal p;
    Installation install(p);
    EXPECT_TRUE(fs::is_regular_file(install.binary()));
    EXPECT_FALSE(fs::is_symlink(install.binary()));
    for (const char* dir : {"config", "etc", "bin"}) EXPECT_TRUE(fs::is_directory(install.data_dir() / dir)) << dir;
    EXPECT_EQ(read_file(install.data_dir() / "certs" / "ca.pem"), read_file(p.ca_file()));
    EXPECT_NE(read_file(install.config_file()).find(p.drs_endpoint()), std::string::npos);

    const fs::path manifest = install.write_manifest("m.tsv", {{"DRS_ID", "FILE_NAME"}, {"x", "a\tb"}});
    // A cell holding a tab is written in double quotes so it stays one cell.
    EXPECT_EQ(read_file(manifest), "DRS_ID\tFILE_NAME\nx\t\"a\tb\"\n");

    const Result r = install.run({"--help"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("--download_type"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace brenvik::e2e

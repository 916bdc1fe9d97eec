/*
 * Tests the transfer-tool helpers against real processes. Each RunTransferTool test writes a small
 * shell script into a scratch directory as the tool and captures console output. The tests then
 * compare the returned outcome and the exact console lines. The choice and argument tests are pure
 * and check the exact strings the header promises.
 */
#include "aspera/transfer_tool.h"

#include "util/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace brenvik::aspera {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using util::testing::write_script;

// A Config with only its data directory set, which is all choose_tool reads in these cases.
config::Config data_directory(const fs::path& path) {
    config::Config config;
    config.data_directory = path;
    return config;
}

// Covers both accepted names and the refused ones. "linux" shows the match is case-sensitive, and
// "" that an empty name still gets a refusal line.
TEST(ChooseTool, PicksTheToolOrTheRefusalLineByOperatingSystemName) {
    const config::Config config = data_directory("/opt/brenvik");
    struct Case {
        const char* os;
        const char* tool;
        const char* refusal;
    };
    const Case cases[] = {
        {"Linux", "/opt/brenvik/bin/ascp-linux", ""},
        {"Darwin", "/opt/brenvik/bin/ascp-osx", ""},
        {"Windows", "", "Windows Operating System not Supported:  Windows"},
        {"FreeBSD", "", "Operating System not Supported:  FreeBSD"},
        {"linux", "", "Operating System not Supported:  linux"},
        {"", "", "Operating System not Supported:  "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.os);
        const ToolChoice choice = choose_tool(config, c.os);
        EXPECT_EQ(choice.tool, c.tool);
        EXPECT_EQ(choice.refusal, c.refusal);
    }
}

// The directory and source hold spaces, quotes, a double slash and $(b): each must come back as
// one unchanged element, since no shell sees them. With no rate there is no "-l", so sixteen
// elements.
TEST(TransferArguments, AreTheSixteenInTheirOrderEachUnchanged) {
    const std::string dir = "/out dir//s1/r \"q\"";
    EXPECT_THAT(transfer_arguments(dir, "/opt/b/etc/key", "tok en", "host.test:/s1/r \"q\"/a $(b).txt"),
                ElementsAre("-v", "-L", dir, "-i", "/opt/b/etc/key", "-O", "33001", "-P", "33001", "-W", "tok en",
                            "--user", "varnstow", "-p", "host.test:/s1/r \"q\"/a $(b).txt", dir));
}

// On other platforms the test checks nothing.
TEST(SystemName, IsWhatTheKernelReports) {
#if defined(__linux__)
    EXPECT_EQ(system_name(), "Linux");
#elif defined(__APPLE__)
    EXPECT_EQ(system_name(), "Darwin");
#endif
}

// The script writes to both streams and exits 0; a success must still print nothing.
TEST(RunTransferTool, ASuccessfulRunShowsNothing) {
    const util::testing::ScratchDirectory scratch("tool");
    const fs::path tool = scratch.path() / "ascp";
    write_script(tool, "echo progress; echo chatter >&2; exit 0");
    util::testing::ConsoleCapture console;
    const TransferOutcome outcome = run_transfer_tool(tool.string(), {"-W", "secret"});
    EXPECT_TRUE(outcome.transferred);
    EXPECT_EQ(outcome.failure, "");
    EXPECT_TRUE(console.out.empty());
}

TEST(RunTransferTool, AFailureShowsThreeMessagesAndNeverTheToken) {
    const util::testing::ScratchDirectory scratch("tool");
    const fs::path tool = scratch.path() / "ascp";
    const std::string token = "tok-8c1f-secret";
    // The script echoes all its arguments to stdout and $2, the token, to stderr. With "die" as
    // the third argument it kills itself with SIGKILL; otherwise it exits 3. That gives one normal
    // exit and one signal death.
    write_script(tool, "echo \"out: $*\"; printf 'err: %s' \"$2\" >&2; [ \"$3\" = die ] && kill -KILL $$; exit 3");
    const std::string t = tool.string();
    struct Case {
        std::vector<std::string> arguments;
        std::string failure;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        {{"-W", token}, "transfer tool " + t + " exited with status 3", "out: -W " + token + "\n", "err: " + token},
        {{"-W", token, "die"},
         "transfer tool " + t + " killed by signal 9 (Killed)",
         "out: -W " + token + " die\n",
         "err: " + token},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failure);
        util::testing::ConsoleCapture console;
        const TransferOutcome outcome = run_transfer_tool(t, c.arguments);
        EXPECT_FALSE(outcome.transferred);
        EXPECT_EQ(outcome.failure, c.failure);
        ASSERT_THAT(console.out,
                    ElementsAre("Error executing binary: " + c.failure, "Stdout: " + c.out, "Stderr: " + c.err));
        // Only the failure line must lack the token. The Stdout and Stderr lines are the tool's
        // own output and do carry it here.
        EXPECT_THAT(console.out[0], Not(HasSubstr(token)));
    }
}

// One path does not exist, and one is a file written with write_file rather than write_script,
// expected to fail with Permission denied. Both must give the same three-line report, with empty
// captured output.
TEST(RunTransferTool, AToolThatCannotStartIsReportedLikeAFailedRun) {
    const util::testing::ScratchDirectory scratch("tool");
    const fs::path missing = scratch.path() / "bin" / "ascp-linux";
    const fs::path plain = scratch.path() / "plain";
    util::testing::write_file(plain, "#!/bin/sh\n");
    const std::pair<fs::path, std::string> cases[] = {
        {missing, "No such file or directory"},
        {plain, "Permission denied"},
    };
    for (const auto& [tool, reason] : cases) {
        SCOPED_TRACE(tool);
        util::testing::ConsoleCapture console;
        const TransferOutcome outcome = run_transfer_tool(tool.string(), {"-W", "secret"});
        EXPECT_FALSE(outcome.transferred);
        const std::string failure = "transfer tool " + tool.string() + " can't be started: " + reason;
        EXPECT_EQ(outcome.failure, failure);
        EXPECT_THAT(console.out, ElementsAre("Error executing binary: " + failure, "Stdout: ", "Stderr: "));
    }
}

}  // namespace
}  // namespace brenvik::aspera

/*
 * Runs small /bin/sh scripts through run_to_completion and ChildProcess, then checks what came
 * back: the wait status, both captured streams, the inherited working directory and environment,
 * the signal state and process group the child starts with, the errors for programs that can't
 * start or arguments holding a NUL, and that dropping an owner kills and reaps its child.
 */
#include "os/child_process.h"

#include "util/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

namespace brenvik::os {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

ChildResult shell(const std::string& script, std::vector<std::string> args = {}) {
    // "sh" fills $0, so the extra arguments reach the script as $1 onward and are printed by "$@"
    // without being parsed as shell text.
    std::vector<std::string> argv{"/bin/sh", "-c", script, "sh"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_to_completion(argv);
}

TEST(ChildProcess, ReportsHowTheChildEnded) {
    struct Case {
        const char* script;
        bool exited;
        int code;  // exit status, or the signal
    };
    const Case cases[] = {
        {"exit 0", true, 0},
        {"exit 1", true, 1},
        {"exit 127", true, 127},
        {"kill -TERM $$", false, SIGTERM},
        {"kill -KILL $$", false, SIGKILL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        const ChildResult result = shell(c.script);
        ASSERT_EQ(WIFEXITED(result.wait_status), c.exited);
        // A child that exited is checked by its exit status, one killed by a signal by the signal
        // number.
        EXPECT_EQ(c.exited ? WEXITSTATUS(result.wait_status) : WTERMSIG(result.wait_status), c.code);
        EXPECT_EQ(result.succeeded(), c.exited && c.code == 0);
    }
}

TEST(ChildProcess, CapturesBothStreamsByteForByteWithoutAShell) {
    const util::testing::ScratchDirectory scratch("child");
    const std::string previous = std::filesystem::current_path().string();
    std::filesystem::current_path(scratch.path());
    ::setenv("BRENVIK_CHILD_TEST", "inherited", 1);
    // The NUL that printf writes is captured too, which is why the expected output is built with
    // an explicit length of 29 bytes.
    const ChildResult result =
        shell("printf '%s|' \"$@\"; printf 'x\\000y'; cat; pwd; echo \"$BRENVIK_CHILD_TEST\"; echo oops >&2",
              {"a b", "\"q'", "$(touch pwned)", "*", ""});
    // Restored right after the run, before any check, so the rest of the test process runs in its
    // old directory.
    std::filesystem::current_path(previous);
    ::unsetenv("BRENVIK_CHILD_TEST");

    EXPECT_TRUE(result.succeeded());
    // Arguments arrive unchanged, stdin is empty (cat ends at once), cwd and environment inherited.
    EXPECT_EQ(result.out, std::string("a b|\"q'|$(touch pwned)|*||x\0y", 29) + scratch.str() + "\ninherited\n");
    EXPECT_EQ(result.err, "oops\n");
    // The command substitution arrived only as data in a positional argument, so it never ran and
    // left no file behind.
    EXPECT_FALSE(std::filesystem::exists(scratch.path() / "pwned"));
}

TEST(ChildProcess, DrainsMegabytesOnBothStreamsWithoutDeadlock) {
    // Each stream fills its pipe while the other is idle: a reader stuck on either one would hang.
    const ChildResult result =
        shell("yes err | head -c 3145728 >&2; yes out | head -c 5242880; yes err | head -c 3145728 >&2; echo end");
    ASSERT_TRUE(result.succeeded());
    // The 5 MiB of "out\n" lines plus the four bytes of "end\n".
    ASSERT_EQ(result.out.size(), 5242880u + 4u);
    ASSERT_EQ(result.err.size(), 2u * 3145728u);
    EXPECT_EQ(result.out.substr(0, 8), "out\nout\n");
    EXPECT_EQ(result.out.substr(result.out.size() - 4), "end\n");
    // Both blocks of stderr hold nothing but the letters of "err\n".
    EXPECT_EQ(result.err.find_first_not_of("er\n"), std::string::npos);
}

TEST(ChildProcess, StartsWithCleanSignalState) {
    // A worker may block or ignore these; the tool must still die of them.
    sigset_t block, previous_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &block, &previous_mask);
    struct sigaction ignore {
    }, previous_int{}, previous_pipe{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGINT, &ignore, &previous_int);
    ::sigaction(SIGPIPE, &ignore, &previous_pipe);

    // "exit 0" is reached only if the signal failed to kill the shell, which then fails the
    // WIFSIGNALED check below.
    const ChildResult term = shell("kill -TERM $$; exit 0");
    const ChildResult interrupt = shell("kill -INT $$; exit 0");
    const ChildResult pipe = shell("kill -PIPE $$; exit 0");

    ::sigaction(SIGPIPE, &previous_pipe, nullptr);
    ::sigaction(SIGINT, &previous_int, nullptr);
    ::sigprocmask(SIG_SETMASK, &previous_mask, nullptr);

    for (const auto& [result, signal] : {std::pair{&term, SIGTERM}, {&interrupt, SIGINT}, {&pipe, SIGPIPE}}) {
        SCOPED_TRACE(signal);
        ASSERT_TRUE(WIFSIGNALED(result->wait_status));
        EXPECT_EQ(WTERMSIG(result->wait_status), signal);
    }
}

TEST(ChildProcess, StaysInTheCallersProcessGroup) {
    // Field 5 of /proc/<pid>/stat is the process group, for systems without ps.
    const ChildResult result = shell("ps -o pgid= -p $$ 2>/dev/null || cut -d' ' -f5 /proc/$$/stat");
    ASSERT_TRUE(result.succeeded());
    // std::stol skips the leading spaces that ps pads its column with.
    EXPECT_EQ(std::stol(result.out), static_cast<long>(::getpgrp()));
}

TEST(ChildProcess, AProgramThatCannotStartIsNamedAsSuch) {
    const util::testing::ScratchDirectory scratch("child");
    const std::string plain = scratch.str() + "/not-executable";
    std::ofstream(plain) << "#!/bin/sh\nexit 0\n";
    const std::pair<std::string, std::string> cases[] = {
        {scratch.str() + "/missing", "can't be started: No such file or directory"},
        {plain, "can't be started: Permission denied"},
        {scratch.str(), "can't be started: Permission denied"},
    };
    for (const auto& [program, message] : cases) {
        SCOPED_TRACE(program);
        try {
            ChildProcess child({program, "arg"});
            ADD_FAILURE() << "started, pid " << child.pid();
        } catch (const SpawnError& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
}

TEST(ChildProcess, ANulInAnArgumentIsRefusedWithoutShowingIt) {
    try {
        // The seven bytes hold a NUL between "sec" and "ret".
        ChildProcess child({"/bin/echo", std::string("sec\0ret", 7)});
        ADD_FAILURE() << "started";
    } catch (const std::invalid_argument& e) {
        EXPECT_THAT(e.what(), HasSubstr("argument 1 of /bin/echo holds a NUL"));
        // Neither part of the argument may show up in the message.
        EXPECT_THAT(e.what(), Not(HasSubstr("sec")));
    }
}

TEST(ChildProcess, AnOwnerThatGoesAwayKillsAndReapsItsChild) {
    pid_t pid = -1;
    {
        ChildProcess child({"/bin/sleep", "30"});
        pid = child.pid();
        ChildProcess moved = std::move(child);  // ownership travels; only one kill and reap
        // The moved-from owner holds no pid, so only `moved` kills and reaps when the scope ends.
        EXPECT_EQ(child.pid(), -1);
        EXPECT_EQ(moved.pid(), pid);
    }
    // Reaped, not a zombie: the pid is gone.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace brenvik::os

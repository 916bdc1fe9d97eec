// The password without --password: from BRENVIK_PASSWORD, or typed at a prompt on the terminal
// (run on a pseudo-terminal); never in a command line, never in a transfer tool's environment,
// and no prompt left with echo off, whichever way it ends.

#include "site.h"
#include "terminal_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace brenvik::e2e {
namespace {

// A distinctive password, so each `lacks` check below can fail only if the password itself has
// leaked.
constexpr const char* secret = "Pw-9f3k-unusual";

// The portal knows one user, alice, whose password is `secret`.
portal::PortalOptions with_secret_user() {
    portal::PortalOptions options;
    options.users = {{"alice", secret, ""}};
    return options;
}

// A command line without --password and its value.
std::vector<std::string> without_password(std::vector<std::string> args) {
    // Only the first `--password` is removed, together with the element after it (its value); a
    // list without the flag comes back unchanged.
    const auto at = std::find(args.begin(), args.end(), "--password");
    if (at != args.end()) args.erase(at, at + 2);
    return args;
}

// Run options that differ from the defaults only in the environment given to the program.
RunOptions with_env(std::vector<std::string> env) {
    RunOptions options;
    options.env = std::move(env);
    return options;
}

// /proc/<pid>/<name> as text (NULs and all); empty once the process has gone.
std::string proc_text(pid_t pid, const std::string& name) {
    // `read_file` throws once /proc no longer has the entry, so a process that exits between being
    // listed and being read counts as having leaked nothing.
    try {
        return read_file("/proc/" + std::to_string(pid) + "/" + name);
    } catch (const std::runtime_error&) {
        return {};
    }
}

// ---- the environment -----------------------------------------------------------------------

// An Aspera run whose stand-in tool records its environment, then waits for the test to have
// looked at every process of the run (main, workers, tools) before it "transfers" the file.
TEST(Credentials, ThePasswordFromTheEnvironmentIsInNoCommandLineAndNotInTheToolsEnvironment) {
    const Site site(with_secret_user());
    const fs::path records = site.install.root() / "records";
    fs::create_directories(records);
    const std::string content = "payload\n";
    site.install.write_file(site.install.root() / "remote/s1/a.txt", content);
    site.install.install_tool("ascp-linux",
                              "#!/bin/sh\n"
                              "env > '" +
                                  records.string() +
                                  "/env.'$$\n"
                                  ": > '" +
                                  records.string() +
                                  "/ready.'$$\n"
                                  "i=0\n"
                                  "while [ ! -f '" +
                                  records.string() +
                                  "/go' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n"
                                  "src=\"${15#*:}\"\n"
                                  "cat '" +
                                  (site.install.root() / "remote").string() + "'\"$src\" > \"${16}/${src##*/}\"\n");
    const fs::path manifest = site.install.write_manifest(
        "manifest.tsv",
        {{"file_uuid", "file_name", "path", "generated_md5"}, {"u-1", "a.txt", "/s1/a.txt", md5_hex(content)}});
    const fs::path output = site.output();
    // The usual arguments for the portal's user, but with the password left for the environment to
    // supply.
    const std::vector<std::string> args = without_password(cli_args(site.portal.user(), manifest, output, "aspera"));
    ASSERT_EQ(std::count(args.begin(), args.end(), "--password"), 0);

    // `start`, not `run`: the processes must still be alive while the test inspects them.
    Process run = site.install.start(args, with_env({std::string("BRENVIK_PASSWORD=") + secret}));
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // True once any tool process has written its ready marker, meaning it is now blocked waiting
    // for `go`.
    const auto tool_waits = [&records] {
        for (const auto& entry : fs::directory_iterator(records))
            if (entry.path().filename().string().starts_with("ready.")) return true;
        return false;
    };
    while (!tool_waits() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(tool_waits()) << "the tool never started: " << run.out() << run.err();

    // The main process is not among its own descendants, so it is added to the list by hand.
    std::vector<pid_t> pids = live_descendants(run.pid());
    pids.push_back(run.pid());
    EXPECT_GE(pids.size(), 3u) << "the main process, a worker and the tool";
    for (const pid_t pid : pids) {
        SCOPED_TRACE("process " + std::to_string(pid));
        // cmdline separates arguments with NULs, so both the flag and the bare value are searched
        // for in the raw text.
        const std::string command_line = proc_text(pid, "cmdline");
        EXPECT_TRUE(lacks(command_line, "--password"));
        EXPECT_TRUE(lacks(command_line, secret));
        EXPECT_TRUE(lacks(proc_text(pid, "environ"), secret));
    }
    // Written only after every process has been checked; releasing the tool earlier could let
    // processes exit before they were inspected.
    site.install.write_file(records / "go", "");
    const Result r = run.wait();

    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(read_file(output / "s1" / "a.txt"), content);
    // One login followed by a token request shows that the password taken from the environment was
    // accepted.
    EXPECT_EQ(site.portal.count(portal::Route::login), 1u);
    EXPECT_EQ(site.portal.count(portal::Route::transfer_token), 1u) << "the login worked: a token was asked for";
    for (const auto& entry : fs::directory_iterator(records)) {
        if (!entry.path().filename().string().starts_with("env.")) continue;
        const std::string environment = read_file(entry.path());
        // PATH= proves the record holds a real environment, so the two checks that follow cannot
        // pass on an empty file.
        EXPECT_TRUE(contains(environment, "PATH="));
        EXPECT_TRUE(lacks(environment, "BRENVIK_PASSWORD"));
        EXPECT_TRUE(lacks(environment, secret));
    }
    EXPECT_TRUE(lacks(r.out + r.err, secret));
}

TEST(Credentials, TheCommandLineStillWinsOverTheEnvironment) {
    Site site(with_secret_user());
    const auto file = site.add_text("a");
    // `site.args` carries the correct `--password`. A wrong value in the environment must be
    // ignored, so the run succeeds and the file arrives.
    const Result r = site.install.run(site.args(site.manifest({file})), with_env({"BRENVIK_PASSWORD=wrong"}));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(lacks(r.out + r.err, "refused the login"));
    EXPECT_TRUE(fs::exists(site.local(file)));
}

TEST(Credentials, WithoutAUsablePasswordAndNoTerminalNothingIsSentAndStatusIs2) {
    Site site(with_secret_user());
    const std::vector<std::string> args = without_password(site.args(site.manifest({site.add_text("a")})));
    struct Case {
        const char* what;
        std::vector<std::string> env;
        std::string error;
    };
    // Without a terminal there is no prompt to fall back on. An unset variable and an empty one
    // fail with different messages, but both give status 2.
    const Case cases[] = {
        {"nothing set (standard input is /dev/null)", {}, "the following arguments are required: --password"},
        {"an empty variable", {"BRENVIK_PASSWORD="}, "argument --password: not given, and BRENVIK_PASSWORD is empty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // `run` gives the program no terminal, so it cannot prompt.
        const Result r = site.install.run(args, with_env(c.env));
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(contains(r.err, "usage: brenvik-cli "));
        EXPECT_TRUE(contains(r.err, "\nbrenvik-cli: error: " + c.error + "\n"));
        EXPECT_TRUE(contains(r.err, "\nbrenvik-cli: hint: ")) << "names BRENVIK_PASSWORD";
        // The variable must be named in the hint itself, not only in the error line before it.
        EXPECT_TRUE(contains(r.err.substr(r.err.find("hint: ")), "BRENVIK_PASSWORD"));
    }
    // Checked after both cases: neither run sent a request or created the output directory.
    EXPECT_EQ(site.portal.count(), 0u) << "a request was sent";
    EXPECT_FALSE(fs::exists(site.output()));
}

// ---- the prompt ----------------------------------------------------------------------------

class Prompt : public ::testing::Test {
protected:
    // `file_` is built from `site_`, which works because `site_` is declared first; swapping the
    // two member declarations would use `site_` before it exists.
    Prompt() : site_(with_secret_user()), file_(site_.add_text("a")) {}

    TerminalSession start() const {
        // Runs the program on a pseudo-terminal without `--password`, so it must prompt for
        // alice's password.
        return TerminalSession(site_.install.binary(), without_password(site_.args(site_.manifest({file_}))),
                               site_.install.work_dir());
    }

    Site site_;
    portal::FileSpec file_;
};

TEST_F(Prompt, TheAnswerIsNotEchoedAndEchoIsBackOnAfterIt) {
    TerminalSession terminal = start();
    ASSERT_TRUE(terminal.wait_for("Password for alice: ")) << terminal.shown();
    EXPECT_FALSE(terminal.echoes()) << "echo is off while the prompt waits";
    // The prompt must come before any login request is sent.
    EXPECT_EQ(site_.portal.count(), 0u) << "nothing is sent before the answer";
    terminal.type(std::string(secret) + "\n");
    EXPECT_TRUE(terminal.wait_for("Finished the Download Process")) << terminal.shown();
    EXPECT_EQ(terminal.wait(), 0) << terminal.shown();
    // Checked after the program has exited, so echo must have been restored before the exit.
    EXPECT_TRUE(terminal.echoes());
    EXPECT_TRUE(lacks(terminal.shown(), secret));
    // With echo off, the typed newline is not shown, so this line break comes from the program
    // itself.
    EXPECT_TRUE(contains(terminal.shown(), "Password for alice: \r\nStarting the Download Process"));
    EXPECT_EQ(read_file(site_.local(file_)), "content of a\n");
}

TEST_F(Prompt, CtrlCEndsTheRunWithStatus130AndEchoOn) {
    TerminalSession terminal = start();
    ASSERT_TRUE(terminal.wait_for("Password for alice: ")) << terminal.shown();
    EXPECT_FALSE(terminal.echoes());
    terminal.type("Pw-half");
    terminal.type("\x03");  // the terminal's interrupt character: SIGINT to the foreground group
    // 130 is 128 plus SIGINT's number, 2.
    EXPECT_EQ(terminal.wait(), 130) << terminal.shown();
    EXPECT_TRUE(terminal.echoes()) << "the terminal was left with echo off";
    EXPECT_TRUE(contains(terminal.shown(), "brenvik-cli: interrupted by SIGINT"));
    // The half-typed answer was never echoed.
    EXPECT_TRUE(lacks(terminal.shown(), "Pw-half"));
    EXPECT_EQ(site_.portal.count(), 0u) << "a request was sent";
    EXPECT_FALSE(fs::exists(site_.output()));
}

// Ctrl-Z, then fg: while the job is stopped the shell puts its own modes back, echo on; once the
// program runs again, echo is off again before the answer is typed. (SIGSTOP stands for the
// terminal's SIGTSTP: the session has no shell, and a stop signal to an orphaned process group is
// discarded unless it is SIGSTOP.)
TEST_F(Prompt, EchoIsOffAgainAfterAStopAndContinue) {
    TerminalSession terminal = start();
    ASSERT_TRUE(terminal.wait_for("Password for alice: ")) << terminal.shown();
    EXPECT_FALSE(terminal.echoes());
    ASSERT_EQ(::kill(terminal.pid(), SIGSTOP), 0);
    // 'T' in /proc/<pid>/stat means stopped; echo is switched back on only once the stop has taken
    // effect.
    ASSERT_TRUE(eventually([&] { return proc_stat(terminal.pid()).value_or(ProcStat{}).state == 'T'; }));
    // Does what a shell would do while the job is stopped: puts echo back on.
    terminal.set_echo(true);
    ASSERT_EQ(::kill(terminal.pid(), SIGCONT), 0);
    // After SIGCONT, the program itself must turn echo off again.
    EXPECT_TRUE(eventually([&] { return !terminal.echoes(); })) << "echo stayed on after the job went on";
    terminal.type(std::string(secret) + "\n");
    EXPECT_TRUE(terminal.wait_for("Finished the Download Process")) << terminal.shown();
    EXPECT_EQ(terminal.wait(), 0) << terminal.shown();
    EXPECT_TRUE(terminal.echoes());
    EXPECT_TRUE(lacks(terminal.shown(), secret));
    EXPECT_EQ(read_file(site_.local(file_)), "content of a\n");
}

// Ctrl-C at the prompt leaves the last run's results file as it was: the run never started.
TEST_F(Prompt, CtrlCLeavesTheLastRunsResultsAlone) {
    const std::string last = "status\tidentifier\nfetched\ta\n";
    // A results file from an earlier run, in the work directory, where the relative `--results`
    // path points.
    site_.install.write_file("results.tsv", last);
    std::vector<std::string> args = without_password(site_.args(site_.manifest({file_})));
    args.insert(args.end(), {"--results", "results.tsv"});
    TerminalSession terminal(site_.install.binary(), args, site_.install.work_dir());
    ASSERT_TRUE(terminal.wait_for("Password for alice: ")) << terminal.shown();
    terminal.type("\x03");
    EXPECT_EQ(terminal.wait(), 130) << terminal.shown();
    // Byte for byte unchanged: the interrupted run did not rewrite or truncate it.
    EXPECT_EQ(read_file(site_.install.work_dir() / "results.tsv"), last);
}

TEST_F(Prompt, EndOfInputIsAUsageErrorWithEchoOn) {
    TerminalSession terminal = start();
    ASSERT_TRUE(terminal.wait_for("Password for alice: ")) << terminal.shown();
    // Sent as the first character of the answer, so the read sees end of input rather than an
    // empty line.
    terminal.type("\x04");  // Ctrl-D at the start of a line: end of input
    // The same usage-error status as a missing password without a terminal.
    EXPECT_EQ(terminal.wait(), 2) << terminal.shown();
    EXPECT_TRUE(terminal.echoes());
    EXPECT_TRUE(contains(terminal.shown(), "brenvik-cli: error: argument --password: not given, and the input ended"));
    EXPECT_TRUE(contains(terminal.shown(), "BRENVIK_PASSWORD"));
    EXPECT_EQ(site_.portal.count(), 0u) << "a request was sent";
}

}  // namespace
}  // namespace brenvik::e2e

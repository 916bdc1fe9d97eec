// What the real binary writes on its console streams: whole messages whether they are files,
// pipes or a terminal, and a progress line on a terminal only, always cleared before a message.

#include "site.h"
#include "spawn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <regex>
#include <set>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace brenvik::e2e {
namespace {

const std::string rule(58, '=');

::testing::AssertionResult plain_text(const std::string& text) {
    if (text.find_first_of("\r\033") == std::string::npos) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "a carriage return or an escape in:\n" << excerpt(text);
}

// Standard output holds the opening line once, then nothing but whole reports, then the closing line.
void expect_whole_reports(const std::string& out, const std::vector<portal::FileSpec>& files) {
    EXPECT_EQ(occurrences(out, "Starting the Download Process"), 1u);
    EXPECT_EQ(occurrences(out, "Finished the Download Process"), 1u);
    const std::vector<std::string> all = lines(out);
    ASSERT_EQ(all.size(), 2 + 5 * files.size()) << out;
    EXPECT_EQ(all.front(), "Starting the Download Process");
    EXPECT_EQ(all.back(), "Finished the Download Process");
    std::set<std::string> seen;
    for (std::size_t at = 1; at + 5 < all.size(); at += 5) {
        SCOPED_TRACE("report at line " + std::to_string(at + 1));
        EXPECT_EQ(all[at], rule);
        ASSERT_EQ(all[at + 1].rfind("File Name: ", 0), 0u) << all[at + 1];
        const std::string id = all[at + 1].substr(11, all[at + 1].size() - 11 - 4);  // "<id>.txt"
        EXPECT_EQ(all[at + 2], "UUID: " + id);
        EXPECT_EQ(all[at + 3], "Checksum Validation: Successful");
        EXPECT_EQ(all[at + 4], rule);
        seen.insert(id);
    }
    std::set<std::string> expected;
    for (const auto& file : files) expected.insert(file.id);
    EXPECT_EQ(seen, expected);
}

TEST(Console, EveryMessageArrivesWholeAndOnceOnAFileAndOnAPipe) {
    Site site;
    const std::vector<portal::FileSpec> files = site.add_texts(8);
    const std::vector<std::string> args = site.args(site.manifest(files), {"--processes", "4", "--checksum"});

    {
        SCOPED_TRACE("files");
        const fs::path out = site.install.root() / "stdout.txt";
        const fs::path err = site.install.root() / "stderr.txt";
        std::vector<std::string> shell{"-c", "exec \"$0\" \"$@\" >\"$CONSOLE_OUT\" 2>\"$CONSOLE_ERR\"",
                                       site.install.binary().string()};
        shell.insert(shell.end(), args.begin(), args.end());
        RunOptions options;
        options.cwd = site.install.work_dir();
        options.env = {"CONSOLE_OUT=" + out.string(), "CONSOLE_ERR=" + err.string()};
        const Result r = run("/bin/sh", shell, options);
        EXPECT_EQ(r.status, 0) << read_file(err);
        EXPECT_EQ(r.out + r.err, "");
        expect_whole_reports(read_file(out), files);
        EXPECT_EQ(read_file(err), "");
        EXPECT_TRUE(plain_text(read_file(out)));
    }
    fs::remove_all(site.output());
    {
        SCOPED_TRACE("pipes");
        const Result r = site.install.run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        expect_whole_reports(r.out, files);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(plain_text(r.out));
    }
}

// ---- descriptors of the test's own: a terminal, a pipe nobody reads ---------------------------

struct TerminalRun {
    int status = -1;
    std::string terminal;  // what the program wrote on the terminal
    std::string out;       // its standard output, when that was a pipe
};

// Starts the installed program in a process group of its own, with standard input /dev/null and
// the given descriptors as standard output and standard error.
pid_t spawn(const Installation& install, const std::vector<std::string>& args, int out_fd, int err_fd) {
    SpawnSetup setup(SpawnSetup::Lead::process_group);
    setup.open(STDIN_FILENO, "/dev/null", O_RDONLY).dup2(out_fd, STDOUT_FILENO).dup2(err_fd, STDERR_FILENO);
    setup.chdir(install.work_dir());
    return setup.spawn(install.binary(), args, environment());
}

// Reads every source until the program and all it started have let go of it (or for 60 s: then
// the group is killed and the test fails), and reaps the program. Returns its exit status.
int drain_and_reap(pid_t pid, const std::vector<std::pair<os::Fd*, std::string*>>& sources) {
    const auto open = [&sources] {
        return std::any_of(sources.begin(), sources.end(), [](const auto& s) { return bool(*s.first); });
    };
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (open() && std::chrono::steady_clock::now() < deadline) {
        std::vector<pollfd> fds;
        std::vector<std::pair<os::Fd*, std::string*>> polled;
        for (const auto& source : sources) {
            if (!*source.first) continue;
            fds.push_back({source.first->get(), POLLIN, 0});
            polled.push_back(source);
        }
        if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            char buffer[65536];
            const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0)
                polled[i].second->append(buffer, static_cast<std::size_t>(got));
            else if (got == 0 || errno != EINTR)
                polled[i].first->reset();  // a terminal's end is EIO
        }
    }
    if (open()) {
        ADD_FAILURE() << "the program did not end within 60 s; killed";
        ::kill(-pid, SIGKILL);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs the program with standard error, and standard output too if `stdout_too`, on a
// pseudo-terminal in raw mode, so that what it writes there arrives unchanged.
TerminalRun run_on_terminal(const Installation& install, const std::vector<std::string>& args, bool stdout_too) {
    os::Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) {
        throw std::runtime_error("no pseudo-terminal");
    }
    os::Fd slave(::open(::ptsname(master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!slave) throw std::runtime_error("cannot open the terminal's slave side");
    termios mode{};
    ::tcgetattr(slave.get(), &mode);
    ::cfmakeraw(&mode);
    ::tcsetattr(slave.get(), TCSANOW, &mode);
    winsize size{};
    size.ws_row = 40;
    size.ws_col = 200;
    ::ioctl(slave.get(), TIOCSWINSZ, &size);
    os::Pipe out = os::make_pipe();

    const pid_t pid = spawn(install, args, stdout_too ? slave.get() : out.write.get(), slave.get());
    slave.reset();
    out.write.reset();
    TerminalRun result;
    result.status = drain_and_reap(pid, {{&master, &result.terminal}, {&out.read, &result.out}});
    return result;
}

const std::regex status_text(R"(^(\d+)/(\d+) files(, .*)?$)");

// The status line is drawn as "\r\033[K<text>" and taken away with "\r\033[K" before every
// message. Cut there, each piece of the terminal's text is either a status text alone or whole
// messages, and the last piece is a message: the line never mixes with them and is gone at the end.
void expect_status_line_apart(const std::string& terminal, std::size_t total) {
    const std::string clear = "\r\033[K";
    std::vector<std::string> pieces;
    for (std::size_t start = 0;;) {
        const std::size_t end = terminal.find(clear, start);
        pieces.push_back(terminal.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + clear.size();
    }
    std::size_t statuses = 0;
    std::size_t last_done = 0;
    std::string last_message;
    for (const std::string& piece : pieces) {
        if (piece.empty()) continue;
        EXPECT_TRUE(plain_text(piece));
        std::smatch match;
        if (std::regex_match(piece, match, status_text)) {
            ++statuses;
            const std::size_t done = std::stoul(match[1]);
            EXPECT_EQ(std::stoul(match[2]), total) << piece;
            EXPECT_GE(done, last_done) << piece;
            last_done = done;
            last_message.clear();
        } else {
            EXPECT_EQ(piece.back(), '\n') << "a message cut short, or the status line inside it: " << piece;
            last_message = piece;
        }
    }
    EXPECT_GT(statuses, 0u) << "no status line in:\n" << excerpt(terminal);
    EXPECT_FALSE(last_message.empty()) << "the status line was left standing";
}

// A row whose server is preparing its file (drs/profile ga4gh, 202 Accepted) is counted on the
// status line while it waits.
TEST(Console, OnATerminalTheStatusLineCountsTheFilesBeingPrepared) {
    InstallOptions options;
    options.extra = "drs:\n  profile: ga4gh\n";
    Site site({}, options);
    const std::vector<portal::FileSpec> files = site.add_texts(1);
    site.portal.add_fault(Fault::reply(Route::drs_object, 202, "{}").limit(2).with_header("Retry-After", "1"));
    const TerminalRun r = run_on_terminal(site.install, site.args(site.manifest(files)), true);
    EXPECT_EQ(r.status, 0) << excerpt(r.terminal);
    EXPECT_TRUE(contains(r.terminal, "\r\033[K0/1 files, 1 being prepared, 0 B")) << excerpt(r.terminal);
    expect_status_line_apart(r.terminal, 1);
}

TEST(Console, OnATerminalAStatusLineShowsAndIsClearedBeforeEveryMessage) {
    Site site;
    std::vector<portal::FileSpec> files = site.add_texts(8);
    files[0].id = "nowhere";  // 404: one failed row, so stderr has messages of its own
    const std::vector<std::string> args = site.args(site.manifest(files), {"--processes", "2"});

    {
        SCOPED_TRACE("both streams on the terminal");
        const TerminalRun r = run_on_terminal(site.install, args, true);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.terminal.rfind("Starting the Download Process\n", 0), 0u) << excerpt(r.terminal);
        expect_status_line_apart(r.terminal, 8);
        for (std::size_t i = 1; i < files.size(); ++i) {
            EXPECT_TRUE(contains(r.terminal, report(files[i].name, files[i].id, "Not Performed")));
        }
        EXPECT_TRUE(contains(r.terminal, "\r\033[K<Response [404]>\n"));
        EXPECT_TRUE(contains(r.terminal, "\r\033[Kf0.txt (nowhere): "));
        const std::string end = "\r\033[K1 of 8 files failed\n";
        EXPECT_EQ(r.terminal.size() >= end.size() ? r.terminal.substr(r.terminal.size() - end.size()) : "", end);
        EXPECT_TRUE(lacks(r.terminal, "Finished the Download Process"));
    }
    fs::remove_all(site.output());
    {
        SCOPED_TRACE("stderr on the terminal, stdout a pipe");
        const TerminalRun r = run_on_terminal(site.install, args, false);
        EXPECT_EQ(r.status, 1);
        expect_status_line_apart(r.terminal, 8);
        EXPECT_TRUE(contains(r.terminal, "\r\033[Kf0.txt (nowhere): "));
        EXPECT_TRUE(lacks(r.terminal, "File Name: "));
        EXPECT_TRUE(plain_text(r.out));
        EXPECT_EQ(r.out.rfind("Starting the Download Process\n", 0), 0u) << r.out;
        for (std::size_t i = 1; i < files.size(); ++i)
            EXPECT_TRUE(contains(r.out, report(files[i].name, files[i].id, "Not Performed")));
    }
    fs::remove_all(site.output());
    {
        SCOPED_TRACE("no terminal");
        const Result r = site.install.run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(plain_text(r.out));
        EXPECT_TRUE(plain_text(r.err));
        const std::vector<std::string> err = lines(r.err);
        ASSERT_EQ(err.size(), 2u) << r.err;
        EXPECT_EQ(err[0].rfind("f0.txt (nowhere): ", 0), 0u) << r.err;
        EXPECT_EQ(err[1], "1 of 8 files failed");
        EXPECT_TRUE(lacks(r.err, " files, "));
    }
}

// A reader of standard output that went away (`| head -1`) stops neither the downloads nor the
// run's own exit status.
TEST(Console, AReaderThatWentAwayChangesNeitherTheDownloadsNorTheStatus) {
    Site site;
    const std::vector<portal::FileSpec> files = site.add_texts(4);
    std::vector<portal::FileSpec> failing = files;
    failing[3].id = "nowhere";  // 404
    struct Case {
        const char* what;
        fs::path manifest;
        int status;
        std::string err;
    };
    const Case cases[] = {
        {"a good run", site.manifest(files, "good.tsv"), 0, ""},
        {"a run with a failed row", site.manifest(failing, "failing.tsv"), 1, "1 of 4 files failed\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(site.output());
        os::Pipe out = os::make_pipe();
        out.read.reset();  // nobody reads
        os::Pipe err = os::make_pipe();
        const pid_t pid = spawn(site.install, site.args(c.manifest), out.write.get(), err.write.get());
        out.write.reset();
        err.write.reset();
        std::string err_text;
        EXPECT_EQ(drain_and_reap(pid, {{&err.read, &err_text}}), c.status) << err_text;
        EXPECT_EQ(err_text.substr(err_text.size() >= c.err.size() ? err_text.size() - c.err.size() : 0), c.err);
        for (std::size_t i = 0; i + 1 < files.size(); ++i) {
            ASSERT_TRUE(fs::exists(site.local(files[i]))) << files[i].id;
            EXPECT_EQ(read_file(site.local(files[i])), *files[i].content);
        }
    }
}

// The status line says the run's limit, and only under one.
TEST(Console, UnderARateLimitTheStatusLineShowsTheLimit) {
    Site site;
    const std::vector<std::string> args = site.args(site.manifest({site.add_generated("a", 1 << 20)}));
    std::vector<std::string> limited = args;
    limited.insert(limited.end(), {"--limit_rate", "512k"});
    const TerminalRun r = run_on_terminal(site.install, limited, false);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.terminal, "\r\033[K0/1 files, ")) << excerpt(r.terminal);
    EXPECT_TRUE(contains(r.terminal, " (limit 512.0 KiB/s)")) << excerpt(r.terminal);
    fs::remove_all(site.output());
    const TerminalRun unlimited = run_on_terminal(site.install, args, false);
    EXPECT_EQ(unlimited.status, 0);
    EXPECT_TRUE(contains(unlimited.terminal, "\r\033[K0/1 files, ")) << excerpt(unlimited.terminal);
    EXPECT_TRUE(lacks(unlimited.terminal, "limit")) << excerpt(unlimited.terminal);
}

}  // namespace
}  // namespace brenvik::e2e

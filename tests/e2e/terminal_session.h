#pragma once

// A program run on a pseudo-terminal of its own, as a user at a terminal runs it: it leads a new
// session whose controlling terminal is the pty, with the pty as standard input, output and error.
// The test types through the master side and reads what the terminal shows.

#include "harness.h"
#include "spawn.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/wait.h>
#include <system_error>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace brenvik::e2e {

class TerminalSession {
public:
    // Starts `program` with `args` in `cwd`, with `env` ("NAME=value") set over the test's own.
    TerminalSession(const fs::path& program, const std::vector<std::string>& args, const fs::path& cwd,
                    const std::vector<std::string>& env = {}) {
        int master = -1, slave = -1;
        if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
            throw std::system_error(errno, std::generic_category(), "openpty");
        master_.reset(master);
        slave_.reset(slave);  // kept, so the terminal's modes can be read after the program ended
        for (const int fd : {master, slave}) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(master, F_SETFL, O_NONBLOCK);
        const std::string slave_name = ::ttyname(slave);

        SpawnSetup setup(SpawnSetup::Lead::session);
        // A session leader without a terminal that opens one gets it as its controlling terminal.
        setup.open(STDIN_FILENO, slave_name, O_RDWR)
            .dup2(STDIN_FILENO, STDOUT_FILENO)
            .dup2(STDIN_FILENO, STDERR_FILENO);
        setup.chdir(cwd);
        pid_ = setup.spawn(program, args, environment(env));
    }
    ~TerminalSession() {
        if (status_) return;
        ::kill(-pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    TerminalSession(const TerminalSession&) = delete;
    TerminalSession& operator=(const TerminalSession&) = delete;

    // What the terminal has shown so far, once `needle` appears (or the time is up: false).
    bool wait_for(const std::string& needle, std::chrono::milliseconds timeout = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (shown_.find(needle) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            pump(50);
        }
        return true;
    }
    const std::string& shown() const { return shown_; }

    // Keys typed at the terminal: "secret\n", "\x03" (Ctrl-C), "\x04" (Ctrl-D).
    void type(const std::string& keys) const {
        EXPECT_EQ(::write(master_.get(), keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }

    // Whether the terminal echoes what is typed, now.
    bool echoes() const {
        termios modes{};
        EXPECT_EQ(::tcgetattr(slave_.get(), &modes), 0);
        return (modes.c_lflag & ECHO) != 0;
    }

    // Turns the terminal's echo on or off, as a shell does when it takes the terminal back from a
    // stopped job.
    void set_echo(bool on) const {
        termios modes{};
        ASSERT_EQ(::tcgetattr(slave_.get(), &modes), 0);
        if (on)
            modes.c_lflag |= ECHO;
        else
            modes.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ASSERT_EQ(::tcsetattr(slave_.get(), TCSANOW, &modes), 0);
    }

    pid_t pid() const { return pid_; }

    // The exit status (128 + n after death by signal n), once the program has ended; the group is
    // killed and the test fails after `timeout`.
    int wait(std::chrono::milliseconds timeout = 60s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        int status = 0;
        for (;;) {
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) break;
            if (std::chrono::steady_clock::now() >= deadline) {
                ADD_FAILURE() << "the program did not end within " << timeout.count() << " ms; killed";
                ::kill(-pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            pump(50);
        }
        pump(0);
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return *status_;
    }

private:
    void pump(int timeout_ms) {
        pollfd fd{master_.get(), POLLIN, 0};
        if (::poll(&fd, 1, timeout_ms) <= 0) return;
        char buffer[4096];
        for (ssize_t got; (got = ::read(master_.get(), buffer, sizeof buffer)) > 0;)
            shown_.append(buffer, static_cast<std::size_t>(got));
    }

    os::Fd master_, slave_;
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::string shown_;
};

}  // namespace brenvik::e2e

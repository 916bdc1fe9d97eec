#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace brenvik::os {

// The controlling terminal can't be used: not there, not readable, hung up. what() names /dev/tty.
class TerminalError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A signal (SIGINT, SIGTERM, SIGHUP, SIGQUIT) ended the wait for an answer.
class Interrupted : public std::runtime_error {
public:
    explicit Interrupted(int signal) : std::runtime_error("interrupted"), signal_(signal) {}
    int signal() const { return signal_; }

private:
    int signal_;
};

// Writes `prompt` on the controlling terminal (/dev/tty, whatever standard input and output are),
// reads one line there with echo off (off again when the job goes on after Ctrl-Z and fg) and
// writes a line end after it. Returns the line without its line end; nothing when the input ends
// (Ctrl-D) before a line is complete. The terminal's echo is back on whichever way this returns.
// While waiting, SIGINT, SIGTERM, SIGHUP and SIGQUIT end the wait (Interrupted) instead of the
// process. Throws TerminalError if the terminal can't be opened or read, or the answer is longer
// than 64 KiB.
std::optional<std::string> read_secret(std::string_view prompt);

}  // namespace brenvik::os

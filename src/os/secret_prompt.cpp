#include "os/secret_prompt.h"

#include "os/fd.h"
#include "os/file_io.h"
#include "os/signals.h"
#include "os/terminal_echo.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <system_error>
#include <unistd.h>

namespace brenvik::os {

namespace {

constexpr const char* terminal_path = "/dev/tty";
constexpr std::size_t longest_answer = 64 * 1024;

[[noreturn]] void fail(const std::string& what, int error) {
    throw TerminalError(std::string(terminal_path) + ": " + what + ": " + std::strerror(error));
}

// Returns once the terminal has input; throws Interrupted once a signal has arrived.
void wait_for_input(int terminal, const InterruptWatch& watch) {
    pollfd fds[2] = {{terminal, POLLIN, 0}, {watch.fd(), POLLIN, 0}};
    for (;;) {
        if (watch.caught() != 0) throw Interrupted(watch.caught());
        if (::poll(fds, 2, -1) >= 0) break;
        if (errno != EINTR) fail("poll", errno);
    }
    if (watch.caught() != 0) throw Interrupted(watch.caught());
}

// One line as the terminal's line discipline hands it over; nothing at end of input.
std::optional<std::string> read_line(int terminal, const InterruptWatch& watch) {
    std::string line;
    char buffer[512];
    for (;;) {
        wait_for_input(terminal, watch);
        const ssize_t got = ::read(terminal, buffer, sizeof buffer);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got < 0) fail("read", errno);
        if (got == 0) return std::nullopt;
        line.append(buffer, static_cast<std::size_t>(got));
        std::memset(buffer, 0, sizeof buffer);
        if (const auto end = line.find('\n'); end != std::string::npos) {
            line.resize(end);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        if (line.size() > longest_answer) throw TerminalError(std::string(terminal_path) + ": the answer is too long");
    }
}

}  // namespace

std::optional<std::string> read_secret(std::string_view prompt) {
    // O_NOCTTY: asking must never make this terminal the controlling one of a process without one.
    Fd terminal(::open(terminal_path, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!terminal) fail("can't be opened", errno);
    // The watch first and gone last: a Ctrl-C between turning echo off and reading is caught, and
    // the echo guard has restored the terminal before the default dispositions are back.
    const InterruptWatch watch;
    std::optional<std::string> answer;
    try {
        const EchoOff echo_off(terminal.get());
        // Only now the prompt: whatever is typed in answer to it can't be echoed.
        if (!write_all(terminal.get(), prompt)) fail("write", errno);
        answer = read_line(terminal.get(), watch);
    } catch (const std::system_error& e) {
        throw TerminalError(std::string(terminal_path) + ": " + e.what());
    } catch (const Interrupted&) {
        // Nothing was echoed, so the prompt's line is still open: end it for whatever comes next.
        write_all(terminal.get(), "\n");
        throw;
    }
    write_all(terminal.get(), "\n");
    return answer;
}

}  // namespace brenvik::os

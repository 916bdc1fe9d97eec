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

// What a wait for the answer watches besides the terminal.
struct Watches {
    const InterruptWatch& interrupts;
    const ContinueWatch& continues;
    const EchoOff& echo_off;
};

// Returns once the terminal has input; throws Interrupted once a signal has arrived. Echo is turned
// off again whenever the process goes on after a stop.
void wait_for_input(int terminal, const Watches& watches) {
    pollfd fds[3] = {{terminal, POLLIN, 0}, {watches.interrupts.fd(), POLLIN, 0}, {watches.continues.fd(), POLLIN, 0}};
    for (;;) {
        if (watches.interrupts.caught() != 0) throw Interrupted(watches.interrupts.caught());
        if (watches.continues.take() && !watches.echo_off.again()) fail("tcsetattr", errno);
        if (::poll(fds, 3, -1) < 0 && errno != EINTR) fail("poll", errno);
        if (watches.interrupts.caught() != 0) throw Interrupted(watches.interrupts.caught());
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) return;
    }
}

// One line as the terminal's line discipline hands it over; nothing at end of input.
std::optional<std::string> read_line(int terminal, const Watches& watches) {
    std::string line;
    char buffer[512];
    for (;;) {
        wait_for_input(terminal, watches);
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
    const ContinueWatch continues;
    std::optional<std::string> answer;
    try {
        const EchoOff echo_off(terminal.get());
        // Only now the prompt: whatever is typed in answer to it can't be echoed.
        if (!write_all(terminal.get(), prompt)) fail("write", errno);
        answer = read_line(terminal.get(), Watches{watch, continues, echo_off});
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

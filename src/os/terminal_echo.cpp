#include "os/terminal_echo.h"

#include <cerrno>
#include <system_error>

namespace brenvik::os {

namespace {

int set_attributes(int terminal, int when, const termios& attributes) {
    for (;;) {
        if (::tcsetattr(terminal, when, &attributes) == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

}  // namespace

EchoOff::EchoOff(int terminal) : terminal_(terminal) {
    if (::tcgetattr(terminal_, &saved_) != 0) throw std::system_error(errno, std::generic_category(), "tcgetattr");
    quiet_ = saved_;
    quiet_.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    // TCSAFLUSH: what was typed before the prompt (and was shown) is not taken as the answer.
    if (set_attributes(terminal_, TCSAFLUSH, quiet_) != 0)
        throw std::system_error(errno, std::generic_category(), "tcsetattr");
}

// TCSANOW: what is typed after fg is the answer, and must not be thrown away.
bool EchoOff::again() const { return set_attributes(terminal_, TCSANOW, quiet_) == 0; }

// TCSANOW: never waits for output to drain, so a stopped or hung-up terminal can't block the way out.
EchoOff::~EchoOff() { set_attributes(terminal_, TCSANOW, saved_); }

}  // namespace brenvik::os

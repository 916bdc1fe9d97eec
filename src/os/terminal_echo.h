#pragma once

#include <termios.h>

namespace brenvik::os {

// Turns a terminal's echo off for its lifetime. The terminal's attributes as they were come back on
// destruction, whichever way the scope is left (an answer, an error, an interruption).
class EchoOff {
public:
    // Throws std::system_error if `terminal` is no terminal or its attributes can't be set.
    explicit EchoOff(int terminal);
    ~EchoOff();

    // Turns echo off again: a shell puts its own modes back when the job stops (Ctrl-Z), and they
    // are still there when it goes on. Returns false if the attributes can't be set.
    bool again() const;
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    int terminal_;
    termios saved_{};
    termios quiet_{};
};

}  // namespace brenvik::os

#pragma once

#include <utility>

namespace brenvik::os {

// Owns one file descriptor and closes it when it goes out of scope.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// Both ends of a pipe, opened close-on-exec so that no child inherits them by accident.
struct Pipe {
    Fd read;
    Fd write;
};

// Throws std::system_error when the pipe can't be made.
Pipe make_pipe();

// Opens /dev/null on any of descriptors 0, 1 and 2 that is closed, so that no file the program
// opens later becomes its standard output by accident (a run started with `>&-`).
void ensure_standard_descriptors();

}  // namespace brenvik::os

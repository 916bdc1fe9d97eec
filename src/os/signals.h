#pragma once

#include <csignal>
#include <string>

namespace brenvik::os {

// From now on, and in every worker forked later, a write to a closed pipe or past the file-size
// limit is an error code (EPIPE, EFBIG) that names its file, not a death by SIGPIPE or SIGXFSZ.
// (ChildProcess gives a tool the default dispositions back.)
void ignore_write_signals();

// While alive, SIGINT and SIGTERM only set a flag and wake a poll through a self-pipe (the
// handler does nothing else). The previous dispositions come back on destruction. One at a time
// per process.
class InterruptWatch {
public:
    InterruptWatch();
    ~InterruptWatch();
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

    // Readable once a signal arrived; for poll.
    int fd() const;
    // The first signal caught, or 0.
    int caught() const;

    // For a freshly forked child: back to the default dispositions, self-pipe closed.
    static void reset_in_child();
};

// Blocks SIGINT and SIGTERM for its lifetime, so a fork can't be interrupted halfway.
class BlockInterrupts {
public:
    BlockInterrupts();
    ~BlockInterrupts();
    BlockInterrupts(const BlockInterrupts&) = delete;
    BlockInterrupts& operator=(const BlockInterrupts&) = delete;

    // In a child: unblock (the mask a fork inherits is the blocked one).
    static void unblock();

private:
    sigset_t previous_;
};

// "exited with status 3", "killed by signal 9 (Killed)": a wait status for messages.
std::string describe_wait_status(int status);

// waitpid retried on EINTR. Returns the pid or -1.
int wait_for(int pid, int* status, int options = 0);

}  // namespace brenvik::os

#pragma once

#include <csignal>
#include <string>
#include <sys/types.h>

namespace brenvik::os {

// From now on, and in every worker forked later, a write to a closed pipe or past the file-size
// limit is an error code (EPIPE, EFBIG) that names its file, not a death by SIGPIPE or SIGXFSZ.
// (ChildProcess gives a tool the default dispositions back.)
void ignore_write_signals();

// While alive, SIGINT, SIGTERM, SIGHUP and SIGQUIT only set a flag and wake a poll through a
// self-pipe (the handler does nothing else); a SIGHUP or SIGQUIT that the process was started
// ignoring (nohup) stays ignored. The previous dispositions come back on destruction. One at a
// time per process.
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

// While alive, SIGCONT (the job goes on after Ctrl-Z and fg) also wakes a poll through a self-pipe
// of its own; the process goes on as ever. The previous disposition comes back on destruction. One
// at a time per process.
class ContinueWatch {
public:
    ContinueWatch();
    ~ContinueWatch();
    ContinueWatch(const ContinueWatch&) = delete;
    ContinueWatch& operator=(const ContinueWatch&) = delete;

    // Readable once the process was continued; for poll.
    int fd() const;
    // Whether the process was continued since the last call; empties the pipe.
    bool take() const;
};

// While alive, SIGINT, SIGTERM, SIGHUP and SIGQUIT end the process at once: the handler writes
// `line(signal)` and a line end on standard error and exits with 128 + the signal's number. For the
// stretches with nothing to clean up that a signal could not end otherwise (a request that waits
// for its reply). A SIGHUP or SIGQUIT that the process was started ignoring stays ignored. The
// previous dispositions come back on destruction. One at a time per process.
class ExitOnInterrupt {
public:
    explicit ExitOnInterrupt(std::string (*line)(int signal));
    ~ExitOnInterrupt();
    ExitOnInterrupt(const ExitOnInterrupt&) = delete;
    ExitOnInterrupt& operator=(const ExitOnInterrupt&) = delete;
};

// Blocks the signals InterruptWatch catches for its lifetime, so a fork can't be interrupted halfway.
class BlockInterrupts {
public:
    BlockInterrupts();
    ~BlockInterrupts();
    BlockInterrupts(const BlockInterrupts&) = delete;
    BlockInterrupts& operator=(const BlockInterrupts&) = delete;

    // Blocks them until unblock() (no object restores the mask): to hold a signal back across a
    // hand-over from one way of handling it to another, or for good once it can stop nothing.
    static void block();
    // Whether they are blocked now.
    static bool blocked();
    // Unblocks every signal: in a child (the mask a fork inherits is the blocked one), and once an
    // InterruptWatch is on (a signal held back until then arrives now, at the watch).
    static void unblock();

private:
    sigset_t previous_;
};

// For a freshly forked child that leads its own process group: once the process `parent` (the
// caller's parent, its pid taken before the fork) has ended, however it ended, the whole group (this
// process and whatever it started) is killed with SIGKILL; at once if it already has. On Linux the
// kernel tells (PR_SET_PDEATHSIG, as SIGHUP, whose handler only kills the group); elsewhere a
// thread watches getppid().
void end_with_parent(pid_t parent);

// "exited with status 3", "killed by signal 9 (Killed)": a wait status for messages.
std::string describe_wait_status(int status);

// waitpid retried on EINTR. Returns the pid or -1.
int wait_for(int pid, int* status, int options = 0);

}  // namespace brenvik::os

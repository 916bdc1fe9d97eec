#pragma once

#include "os/fd.h"

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/types.h>
#include <vector>

namespace brenvik::os {

// A program that could not be started: missing, not executable, not a program.
// what() is "can't be started: <reason>".
class SpawnError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What a finished child left: how it ended and everything it wrote, byte for byte.
struct ChildResult {
    int wait_status = 0;  // as from waitpid
    std::string out;
    std::string err;

    // Exited by itself with status 0.
    bool succeeded() const;
};

// Owns one child process. It is started directly from an argument vector (no shell, argv[0] is
// the program's path and is not searched for in PATH), inherits the environment, the working
// directory and the process group, reads /dev/null as standard input, and starts with an empty
// signal mask and default SIGPIPE, SIGINT, SIGTERM and SIGXFSZ. Its standard output and standard
// error go to two pipes that only this object reads. A child still running when the owner goes
// away is killed (SIGKILL) and reaped: never a zombie, never an orphan.
class ChildProcess {
public:
    // Throws SpawnError if the program can't be started, std::system_error if the pipes can't be
    // made, std::invalid_argument for an empty vector or an argument holding a NUL.
    explicit ChildProcess(const std::vector<std::string>& argv);
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    pid_t pid() const { return pid_; }

    // Reads both streams until the child has closed both, then waits for it to end. Neither
    // stream can fill up and stall the child while the other is read. Call once; afterwards the
    // object owns no process.
    ChildResult finish();

private:
    void kill_and_reap() noexcept;

    pid_t pid_ = -1;
    Fd out_;
    Fd err_;
};

// Owns a forked child that leads a process group of its own (the pool's workers). When the owner
// goes away, also by an exception, the whole group (the child and whatever it started) is killed
// with SIGKILL and the child reaped: never a zombie, never an orphan. The group is always killed
// before the child is reaped, while the zombie still holds the group's id.
class GroupLeader {
public:
    GroupLeader() = default;
    explicit GroupLeader(pid_t pid) : pid_(pid) {}
    GroupLeader(GroupLeader&& other) noexcept;
    GroupLeader& operator=(GroupLeader&& other) noexcept;
    GroupLeader(const GroupLeader&) = delete;
    GroupLeader& operator=(const GroupLeader&) = delete;
    ~GroupLeader() { kill_and_reap(); }

    pid_t pid() const { return pid_; }
    explicit operator bool() const { return pid_ > 0; }

    // To the whole group.
    void signal(int sig) const;

    // Once the child has ended: kills what is left of its group, reaps the child and returns its
    // wait status; afterwards the object owns no process. `wait` says whether to wait for the end.
    enum class Wait { until_ended, no };
    std::optional<int> reap(Wait wait);

    void kill_and_reap() noexcept;

    // Gives the process up without touching it (a forked copy of the owner must not kill it).
    void release() { pid_ = -1; }

private:
    pid_t pid_ = -1;
};

// Forks a child that leads a process group of its own, ends with the calling process, and runs
// `child` with interrupts unblocked and their handlers reset; `child` must not return (the child
// ends with status 1 if it does). The fork can't be interrupted halfway. Throws std::system_error
// if fork fails.
GroupLeader fork_group_leader(const std::function<void()>& child);

// Starts `argv` and runs it to its end. Throws as ChildProcess.
ChildResult run_to_completion(const std::vector<std::string>& argv);

}  // namespace brenvik::os

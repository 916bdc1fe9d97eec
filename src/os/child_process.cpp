#include "os/child_process.h"

#include "os/signals.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace brenvik::os {

namespace {

void check(int rc, const char* what) {
    if (rc != 0) throw std::system_error(rc, std::generic_category(), what);
}

class SpawnFileActions {
public:
    SpawnFileActions() { check(::posix_spawn_file_actions_init(&actions_), "posix_spawn_file_actions_init"); }
    ~SpawnFileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;

    void open_read_only(int fd, const char* path) {
        check(::posix_spawn_file_actions_addopen(&actions_, fd, path, O_RDONLY, 0), "posix_spawn_file_actions_addopen");
    }
    void dup2(int fd, int new_fd) {
        check(::posix_spawn_file_actions_adddup2(&actions_, fd, new_fd), "posix_spawn_file_actions_adddup2");
    }
    void close_from(int fd) {
#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 34)
        // Our own descriptors are close-on-exec already; this also keeps out any that a library
        // opened without the flag.
        check(::posix_spawn_file_actions_addclosefrom_np(&actions_, fd), "posix_spawn_file_actions_addclosefrom_np");
#else
        (void)fd;
#endif
    }
    const posix_spawn_file_actions_t* get() const { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
public:
    SpawnAttributes() { check(::posix_spawnattr_init(&attributes_), "posix_spawnattr_init"); }
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;

    // The tool must not inherit what a worker blocks or ignores; it stays in the caller's process
    // group, so stopping the worker's group also stops the tool.
    void clean_signals() {
        sigset_t none;
        sigemptyset(&none);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        sigaddset(&defaults, SIGINT);
        sigaddset(&defaults, SIGTERM);
        sigaddset(&defaults, SIGXFSZ);
        check(::posix_spawnattr_setsigmask(&attributes_, &none), "posix_spawnattr_setsigmask");
        check(::posix_spawnattr_setsigdefault(&attributes_, &defaults), "posix_spawnattr_setsigdefault");
        check(::posix_spawnattr_setflags(&attributes_,
                                         static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF)),
              "posix_spawnattr_setflags");
    }
    const posix_spawnattr_t* get() const { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
};

// A pipe end that does not sit on 0, 1 or 2 (possible when the caller closed one of them), so
// the dup2 actions can't overwrite each other.
Fd above_standard(Fd fd) {
    if (fd.get() > STDERR_FILENO) return fd;
    const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) throw std::system_error(errno, std::generic_category(), "fcntl(F_DUPFD_CLOEXEC)");
    return Fd(moved);
}

std::vector<char*> argument_pointers(const std::vector<std::string>& argv) {
    if (argv.empty()) throw std::invalid_argument("no program to start");
    std::vector<char*> pointers;
    pointers.reserve(argv.size() + 1);
    for (std::size_t i = 0; i < argv.size(); ++i) {
        // A NUL would silently cut the argument short; never say which value it was (it may be a secret).
        if (argv[i].find('\0') != std::string::npos) {
            throw std::invalid_argument("argument " + std::to_string(i) + " of " + argv[0].c_str() +
                                        " holds a NUL character");
        }
        pointers.push_back(const_cast<char*>(argv[i].c_str()));
    }
    pointers.push_back(nullptr);
    return pointers;
}

// Reads whichever stream has data until both are closed, so a child that fills one pipe while
// we would be blocked on the other can never stall.
void drain(Fd& out, Fd& err, std::string& out_text, std::string& err_text) {
    char buffer[65536];
    while (out || err) {
        pollfd fds[2];
        Fd* owners[2];
        std::string* texts[2];
        nfds_t count = 0;
        for (auto [fd, text] : {std::pair{&out, &out_text}, std::pair{&err, &err_text}}) {
            if (!*fd) continue;
            fds[count] = pollfd{fd->get(), POLLIN, 0};
            owners[count] = fd;
            texts[count] = text;
            ++count;
        }
        if (::poll(fds, count, -1) < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "poll");
        }
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0) continue;
            const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0)
                texts[i]->append(buffer, static_cast<std::size_t>(got));
            else if (got == 0 || (errno != EINTR && errno != EAGAIN))
                owners[i]->reset();
        }
    }
}

}  // namespace

bool ChildResult::succeeded() const { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
    std::vector<char*> pointers = argument_pointers(argv);
    Pipe out = make_pipe();
    Pipe err = make_pipe();
    out.write = above_standard(std::move(out.write));
    err.write = above_standard(std::move(err.write));

    SpawnFileActions actions;
    actions.open_read_only(STDIN_FILENO, "/dev/null");
    actions.dup2(out.write.get(), STDOUT_FILENO);
    actions.dup2(err.write.get(), STDERR_FILENO);
    actions.close_from(STDERR_FILENO + 1);
    SpawnAttributes attributes;
    attributes.clean_signals();

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0].c_str(), actions.get(), attributes.get(), pointers.data(), environ);
    if (rc != 0) throw SpawnError(std::string("can't be started: ") + std::strerror(rc));
    pid_ = pid;
    out_ = std::move(out.read);
    err_ = std::move(err.read);
    // Our copies of the write ends close here, so the streams end when the child's do.
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), out_(std::move(other.out_)), err_(std::move(other.err_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        kill_and_reap();
        pid_ = std::exchange(other.pid_, -1);
        out_ = std::move(other.out_);
        err_ = std::move(other.err_);
    }
    return *this;
}

ChildProcess::~ChildProcess() { kill_and_reap(); }

void ChildProcess::kill_and_reap() noexcept {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    wait_for(pid_, &status);
    pid_ = -1;
}

ChildResult ChildProcess::finish() {
    if (pid_ <= 0) throw std::logic_error("ChildProcess::finish: no process");
    ChildResult result;
    drain(out_, err_, result.out, result.err);
    const pid_t pid = std::exchange(pid_, -1);
    if (wait_for(pid, &result.wait_status) < 0) {
        throw std::system_error(errno, std::generic_category(), "waitpid");
    }
    return result;
}

GroupLeader::GroupLeader(GroupLeader&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

GroupLeader& GroupLeader::operator=(GroupLeader&& other) noexcept {
    if (this != &other) {
        kill_and_reap();
        pid_ = std::exchange(other.pid_, -1);
    }
    return *this;
}

void GroupLeader::signal(int sig) const {
    if (pid_ > 0) ::kill(-pid_, sig);
}

std::optional<int> GroupLeader::reap(Wait wait) {
    if (pid_ <= 0) return std::nullopt;
    // WNOWAIT: seen ended but left a zombie, so the group id can't go to another process yet.
    siginfo_t info{};
    const int options = WEXITED | WNOWAIT | (wait == Wait::no ? WNOHANG : 0);
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, options) != 0) {
        if (errno == EINTR) continue;
        pid_ = -1;  // not our child (any more): nothing to kill or wait for
        return 0;
    }
    if (info.si_pid != pid_) return std::nullopt;  // still running
    ::kill(-pid_, SIGKILL);                        // anything it started and left behind
    int status = 0;
    wait_for(std::exchange(pid_, -1), &status);
    return status;
}

void GroupLeader::kill_and_reap() noexcept {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);  // should it not have made its group yet
    int status = 0;
    wait_for(std::exchange(pid_, -1), &status);
}

GroupLeader fork_group_leader(const std::function<void()>& child) {
    const pid_t parent = ::getpid();
    pid_t pid = 0;
    {
        const BlockInterrupts blocked;
        pid = ::fork();
        if (pid == 0) {
            ::setpgid(0, 0);  // its own group, so stopping it also stops what it started
            InterruptWatch::reset_in_child();
            end_with_parent(parent);
            BlockInterrupts::unblock();
            try {
                child();
            } catch (...) {
                // Never back into the caller's code: it belongs to the parent.
            }
            ::_exit(1);
        }
    }
    if (pid < 0) throw std::system_error(errno, std::generic_category(), "cannot start a worker process (fork)");
    GroupLeader leader(pid);
    ::setpgid(pid, pid);  // also here: whichever of the two runs first, the group exists before a kill
    return leader;
}

ChildResult run_to_completion(const std::vector<std::string>& argv) { return ChildProcess(argv).finish(); }

}  // namespace brenvik::os

/*
 * Takes over SIGINT, SIGTERM, SIGHUP and SIGQUIT in several ways. InterruptWatch and ContinueWatch
 * turn a signal into a byte on a self-pipe that poll can wait on. ExitOnInterrupt writes a
 * prepared line and exits. BlockInterrupts masks the four, and end_with_parent kills the process
 * group when the parent goes. Handler state lives in file-scope globals, so a second live watch of
 * one kind would overwrite the first's pipe and saved dispositions. Each destructor restores what
 * its constructor saved.
 */
#include "os/signals.h"

#include "os/fd.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#else
#include <chrono>
#include <thread>
#endif

namespace brenvik::os {

namespace {

// Their order indexes the parallel arrays previous, previous_exit and exit_lines.
constexpr int watched[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr std::size_t watched_count = std::size(watched);

sigset_t watched_set() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : watched) sigaddset(&set, signal);
    return set;
}

// Puts `action` on every watched signal, the dispositions before kept in `previous`. Under nohup
// (or as a background job of a script) the starter asked not to be stopped by SIGHUP and SIGQUIT:
// those stay ignored.
void take_watched(const struct sigaction& action, struct sigaction (&previous)[watched_count]) {
    for (std::size_t i = 0; i < watched_count; ++i) {
        ::sigaction(watched[i], nullptr, &previous[i]);
        // SIGINT and SIGTERM are taken over even when inherited ignored. An ignored SIGHUP or
        // SIGQUIT is left alone, but its saved entry still records SIG_IGN for the restore.
        const bool kept_ignored = (watched[i] == SIGHUP || watched[i] == SIGQUIT) && previous[i].sa_handler == SIG_IGN;
        if (!kept_ignored) ::sigaction(watched[i], &action, nullptr);
    }
}

// Set only while zero, so the first of several signals is the one reported.
volatile std::sig_atomic_t caught_signal = 0;
int wake_write = -1;
int wake_read = -1;
struct sigaction previous[watched_count];

extern "C" void on_interrupt(int signal) {
    const int saved = errno;
    if (caught_signal == 0) caught_signal = signal;
    if (wake_write >= 0) {
        const char byte = 1;
        (void)!::write(wake_write, &byte, 1);
    }
    errno = saved;
}

}  // namespace

InterruptWatch::InterruptWatch() {
    Pipe wake = make_pipe();
    ::fcntl(wake.write.get(), F_SETFL, O_NONBLOCK);
    wake_read = wake.read.release();
    wake_write = wake.write.release();
    // Cleared before the handler goes in, so a signal caught under an earlier watch is not
    // reported by this one.
    caught_signal = 0;

    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    take_watched(action, previous);
}

InterruptWatch::~InterruptWatch() {
    for (std::size_t i = 0; i < watched_count; ++i) ::sigaction(watched[i], &previous[i], nullptr);
    ::close(wake_read);
    ::close(wake_write);
    wake_read = wake_write = -1;
}

int InterruptWatch::fd() const { return wake_read; }
int InterruptWatch::caught() const { return caught_signal; }

void InterruptWatch::reset_in_child() {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (const int signal : watched) ::sigaction(signal, &dfl, nullptr);
    if (wake_read >= 0) ::close(wake_read);
    if (wake_write >= 0) ::close(wake_write);
    wake_read = wake_write = -1;
}

namespace {

int continued_write = -1;
int continued_read = -1;
struct sigaction previous_continue;

extern "C" void on_continue(int) {
    const int saved = errno;
    if (continued_write >= 0) {
        const char byte = 1;
        (void)!::write(continued_write, &byte, 1);
    }
    errno = saved;
}

}  // namespace

ContinueWatch::ContinueWatch() {
    Pipe wake = make_pipe();
    ::fcntl(wake.read.get(), F_SETFL, O_NONBLOCK);
    ::fcntl(wake.write.get(), F_SETFL, O_NONBLOCK);
    continued_read = wake.read.release();
    continued_write = wake.write.release();
    struct sigaction action {};
    action.sa_handler = on_continue;
    // SA_RESTART: a continue after a stop makes interrupted system calls elsewhere restart rather
    // than fail with EINTR.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGCONT, &action, &previous_continue);
}

ContinueWatch::~ContinueWatch() {
    ::sigaction(SIGCONT, &previous_continue, nullptr);
    ::close(continued_read);
    ::close(continued_write);
    continued_read = continued_write = -1;
}

int ContinueWatch::fd() const { return continued_read; }

bool ContinueWatch::take() const {
    bool continued = false;
    char bytes[64];
    while (::read(continued_read, bytes, sizeof bytes) > 0) continued = true;
    return continued;
}

namespace {

// What the handler writes for each watched signal, made before it is installed.
std::string exit_lines[watched_count];
struct sigaction previous_exit[watched_count];

extern "C" void on_interrupt_exit(int signal) {
    for (std::size_t i = 0; i < watched_count; ++i) {
        if (watched[i] != signal) continue;
        (void)!::write(STDERR_FILENO, exit_lines[i].data(), exit_lines[i].size());
    }
    ::_exit(128 + signal);
}

}  // namespace

ExitOnInterrupt::ExitOnInterrupt(std::string (*line)(int signal)) {
    // Line i belongs to watched[i]; the handler finds its signal in that array and writes the
    // matching line.
    for (std::size_t i = 0; i < watched_count; ++i) exit_lines[i] = line(watched[i]) + "\n";
    struct sigaction action {};
    action.sa_handler = on_interrupt_exit;
    action.sa_mask = watched_set();  // one line, one exit
    take_watched(action, previous_exit);
}

ExitOnInterrupt::~ExitOnInterrupt() {
    for (std::size_t i = 0; i < watched_count; ++i) ::sigaction(watched[i], &previous_exit[i], nullptr);
}

void ignore_write_signals() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
    ::sigaction(SIGXFSZ, &ignore, nullptr);
}

BlockInterrupts::BlockInterrupts() {
    const sigset_t block = watched_set();
    ::sigprocmask(SIG_BLOCK, &block, &previous_);
}

BlockInterrupts::~BlockInterrupts() { ::sigprocmask(SIG_SETMASK, &previous_, nullptr); }

void BlockInterrupts::block() {
    const sigset_t block = watched_set();
    ::sigprocmask(SIG_BLOCK, &block, nullptr);
}

bool BlockInterrupts::blocked() {
    sigset_t now;
    ::sigprocmask(SIG_BLOCK, nullptr, &now);
    // Only SIGTERM is checked, taken as standing for the four that block() and the constructor add
    // together.
    return sigismember(&now, SIGTERM) == 1;
}

void BlockInterrupts::unblock() {
    sigset_t none;
    // An empty mask: every blocked signal is unblocked, not only the watched ones.
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

#if defined(__linux__)
namespace {

// kill with pid 0 sends SIGKILL to every process of the caller's process group, this one included.
extern "C" void on_parent_gone(int) { ::kill(0, SIGKILL); }

}  // namespace

// The handler goes in before PR_SET_PDEATHSIG, so the SIGHUP sent at the parent's death takes the
// whole group.
void end_with_parent(pid_t parent) {
    struct sigaction action {};
    action.sa_handler = on_parent_gone;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGHUP, &action, nullptr);
    ::prctl(PR_SET_PDEATHSIG, SIGHUP);
    // The parent may have ended before the request above was made: then no signal comes.
    if (::getppid() != parent) ::kill(0, SIGKILL);
}
#else
void end_with_parent(pid_t parent) {
    // No parent-death signal here: a thread notices the re-parenting instead.
    std::thread([parent] {
        while (::getppid() == parent) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ::kill(0, SIGKILL);
    }).detach();
}
#endif

std::string describe_wait_status(int status) {
    if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const int n = WTERMSIG(status);
        // Example: exit(3) gives "exited with status 3". A status that is neither exited nor
        // signalled falls to the raw number.
        return "killed by signal " + std::to_string(n) + " (" + ::strsignal(n) + ")";
    }
    return "ended with wait status " + std::to_string(status);
}

int wait_for(int pid, int* status, int options) {
    for (;;) {
        const pid_t r = ::waitpid(pid, status, options);
        // Retries only an interrupted wait. A pid, 0 under WNOHANG, or -1 with any other errno is
        // returned as is.
        if (r >= 0 || errno != EINTR) return r;
    }
}

}  // namespace brenvik::os

#include "os/signals.h"

#include "os/fd.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace brenvik::os {

namespace {

volatile std::sig_atomic_t caught_signal = 0;
int wake_write = -1;
int wake_read = -1;
struct sigaction previous_int, previous_term;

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
    caught_signal = 0;

    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, &previous_int);
    ::sigaction(SIGTERM, &action, &previous_term);
}

InterruptWatch::~InterruptWatch() {
    ::sigaction(SIGINT, &previous_int, nullptr);
    ::sigaction(SIGTERM, &previous_term, nullptr);
    ::close(wake_read);
    ::close(wake_write);
    wake_read = wake_write = -1;
}

int InterruptWatch::fd() const { return wake_read; }
int InterruptWatch::caught() const { return caught_signal; }

void InterruptWatch::reset_in_child() {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGINT, &dfl, nullptr);
    ::sigaction(SIGTERM, &dfl, nullptr);
    if (wake_read >= 0) ::close(wake_read);
    if (wake_write >= 0) ::close(wake_write);
    wake_read = wake_write = -1;
}

void ignore_write_signals() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
    ::sigaction(SIGXFSZ, &ignore, nullptr);
}

BlockInterrupts::BlockInterrupts() {
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &block, &previous_);
}

BlockInterrupts::~BlockInterrupts() { ::sigprocmask(SIG_SETMASK, &previous_, nullptr); }

void BlockInterrupts::unblock() {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

std::string describe_wait_status(int status) {
    if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const int n = WTERMSIG(status);
        return "killed by signal " + std::to_string(n) + " (" + ::strsignal(n) + ")";
    }
    return "ended with wait status " + std::to_string(status);
}

int wait_for(int pid, int* status, int options) {
    for (;;) {
        const pid_t r = ::waitpid(pid, status, options);
        if (r >= 0 || errno != EINTR) return r;
    }
}

}  // namespace brenvik::os

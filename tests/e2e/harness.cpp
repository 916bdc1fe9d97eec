/*
 * Runs the built program and other binaries as child processes for end-to-end tests. start()
 * spawns a child that leads its own process group, with stdout and stderr on pipes. Process
 * collects those pipes through pump(), records the exit status through reap(), and wait() combines
 * both under a deadline, killing the group once it passes. Helpers read /proc to walk the process
 * tree, find and probe loopback ports, and launch servers that die with the test. Installation
 * lays out a temporary directory whose copied binary runs from its work directory.
 */
#include "harness.h"

#include "spawn.h"

#include "portal/content.h"
#include "portal/manifest_text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <arpa/inet.h>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace brenvik::e2e {

namespace {

// Wraps an errno value in std::system_error with the generic category, so the caller gets both the
// error code and the step that failed.
[[noreturn]] void throw_errno(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

void become_subreaper() {
    // The static initializer makes the prctl call happen once per test process, however many
    // children are started; its result is not checked.
    static const bool done = [] {
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        return true;
    }();
    (void)done;
}

}  // namespace

// ---- Process -------------------------------------------------------------------------------

Process::Process(pid_t pid, os::Fd out, os::Fd err) : pid_(pid), out_fd_(std::move(out)), err_fd_(std::move(err)) {}

// Leaves the source with pid -1 and reaped_ true, so the moved-from object's destructor neither
// signals nor waits.
Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_fd_(std::move(other.out_fd_)),
      err_fd_(std::move(other.err_fd_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      reaped_(std::exchange(other.reaped_, true)),
      status_(other.status_) {}

// A child still unreaped when its Process is dropped has its whole group killed and is then reaped
// blocking, so no zombie of it outlives the object.
Process::~Process() {
    if (pid_ > 0 && !reaped_) {
        kill_all();
        reap(true);
    }
}

// Both signal functions do nothing once the child is reaped, so a pid the system may have reused
// is never signalled.
void Process::signal(int sig) const {
    if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

void Process::signal_group(int sig) const {
    // A negative pid addresses the process group with that id, which is the child's own because
    // start() made it a group leader.
    if (pid_ > 0 && !reaped_) ::kill(-pid_, sig);
}

Result Process::signal_and_wait(int sig, SignalTo to, std::chrono::milliseconds timeout) {
    if (to == SignalTo::group)
        signal_group(sig);
    else
        signal(sig);
    // Whatever the signal does, the outcome comes from wait(), so a process that ignores `sig`
    // past `timeout` is killed and the test fails.
    return wait(timeout);
}

// The group is killed first, then the process itself in case it left the group; failures of either
// call are ignored.
void Process::kill_all() {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
}

// Returns true once the child's fate is known; a non-blocking call returns false while it still
// runs. EINTR is retried. If waitpid fails otherwise, the child counts as reaped and status_ stays
// -1.
bool Process::reap(bool block) {
    if (reaped_) return true;
    int status = 0;
    for (;;) {
        const pid_t r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) return false;
        if (r < 0) {  // not our child any more: nothing to learn
            reaped_ = true;
            return true;
        }
        break;
    }
    reaped_ = true;
    // Normal exit gives its code; death by signal gives 128 plus the signal, e.g. SIGKILL (9)
    // gives 137; anything else gives -1.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
    return true;
}

// Polls the pipes still open for up to timeout_ms and reads at most one 64 KiB chunk from each
// ready pipe into out_ or err_. A pipe is closed at end of file or on a read error other than
// EINTR. With both pipes closed it just sleeps for the timeout, so callers' loops stay paced.
void Process::pump(int timeout_ms) {
    pollfd fds[2];
    std::string* sinks[2];
    os::Fd* owners[2];
    nfds_t n = 0;
    for (auto [fd, sink] : {std::pair{&out_fd_, &out_}, std::pair{&err_fd_, &err_}}) {
        if (!*fd) continue;
        fds[n] = {fd->get(), POLLIN, 0};
        sinks[n] = sink;
        owners[n] = fd;
        ++n;
    }
    if (n == 0) {
        if (timeout_ms > 0) ::poll(nullptr, 0, timeout_ms);
        return;
    }
    if (::poll(fds, n, timeout_ms) <= 0) return;
    for (nfds_t i = 0; i < n; ++i) {
        // Hang-up and error also lead to a read, whose 0 or -1 result then closes the pipe.
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buffer[65536];
        const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
        if (got > 0)
            sinks[i]->append(buffer, static_cast<std::size_t>(got));
        else if (got == 0 || errno != EINTR)
            owners[i]->reset();
    }
}

bool Process::wait_for_output(std::string_view needle, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The search runs over everything collected so far, so a needle split across two reads is
    // still found, and one already seen returns at once.
    while (out_.find(needle) == std::string::npos && err_.find(needle) == std::string::npos) {
        if ((!out_fd_ && !err_fd_) || std::chrono::steady_clock::now() >= deadline) return false;
        pump(50);
    }
    return true;
}

// Alternates a non-blocking reap with 50 ms pumps. It stops when the child has exited and both
// pipes are closed, or 2 s after the exit.
Result Process::wait(std::chrono::milliseconds timeout) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + timeout;
    std::optional<clock::time_point> exited;
    Result result;
    while (clock::now() < deadline) {
        if (!exited && reap(false)) exited = clock::now();
        const bool streams_done = !out_fd_ && !err_fd_;
        // A leftover grandchild may hold the pipes open: give it a moment, not the whole timeout.
        if (exited && (streams_done || clock::now() - *exited > 2s)) break;
        pump(50);
    }
    // Reached only when the deadline passed before the exit: the group is killed, reaped blocking,
    // and the Result and gtest record the timeout.
    if (!reaped_) {
        kill_all();
        reap(true);
        result.timed_out = true;
        ADD_FAILURE() << "process " << pid_ << " did not end within " << timeout.count() << " ms; killed";
        // A zero-timeout pump takes at most one more chunk per pipe that is readable right away.
        pump(0);
    }
    // Both pipes are closed on every path, so a second wait() only returns the same collected
    // output.
    out_fd_.reset();
    err_fd_.reset();
    result.status = status_;
    result.out = out_;
    result.err = err_;
    return result;
}

// ---- starting ------------------------------------------------------------------------------

Process start(const fs::path& program, const std::vector<std::string>& args, const RunOptions& options) {
    // Must precede the spawn so that processes the child orphans are re-parented to the test
    // rather than to init.
    become_subreaper();
    os::Pipe out = os::make_pipe();
    os::Pipe err = os::make_pipe();

    // The child leads a new process group, which signal_group() and kill_all() rely on.
    SpawnSetup setup(SpawnSetup::Lead::process_group);
    setup.open(STDIN_FILENO, "/dev/null", O_RDONLY)
        .dup2(out.write.get(), STDOUT_FILENO)
        .dup2(err.write.get(), STDERR_FILENO);
    if (!options.cwd.empty()) setup.chdir(options.cwd);
    const pid_t pid = setup.spawn(program, args, environment(options.env));
    return Process(pid, std::move(out.read), std::move(err.read));
}

Result run(const fs::path& program, const std::vector<std::string>& args, const RunOptions& options) {
    // options.timeout is in seconds and converts implicitly to wait()'s milliseconds.
    return start(program, args, options).wait(options.timeout);
}

// ---- processes -----------------------------------------------------------------------------

std::optional<ProcStat> proc_stat(pid_t pid) {
    // For a pid that is gone the file fails to open, getline fails and nullopt is returned.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(in, text)) return std::nullopt;
    // "pid (comm) state ppid ...": comm may hold blanks and parentheses.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // Parsing after the last ')' skips any parentheses inside comm, leaving " state ppid ..." for
    // the stream.
    std::istringstream rest(text.substr(close + 1));
    ProcStat s;
    s.pid = pid;
    rest >> s.state >> s.ppid;
    // A missing or malformed state or ppid makes the stream fail and gives nullopt.
    if (!rest) return std::nullopt;
    return s;
}

std::vector<ProcStat> all_processes() {
    std::vector<ProcStat> out;
    std::error_code ec;
    // The error code keeps a failure to list /proc from throwing, so the result is then empty.
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        // Processes that end between the listing and the stat read are skipped.
        if (const auto s = proc_stat(static_cast<pid_t>(std::stol(name)))) out.push_back(*s);
    }
    return out;
}

// Breadth-first over one snapshot: `found` grows while being walked, so children of any found pid
// are reached, dead or not, but only live ones are returned. The root is never included. Example:
// root 100, live child 101, zombie grandchild 102 gives found 100, 101, 102 and live {101}.
std::vector<pid_t> live_descendants(pid_t root) {
    const auto procs = all_processes();
    std::vector<pid_t> found{root};
    std::vector<pid_t> live;
    for (std::size_t i = 0; i < found.size(); ++i) {
        for (const auto& p : procs) {
            if (p.ppid != found[i]) continue;
            found.push_back(p.pid);
            if (p.live()) live.push_back(p.pid);
        }
    }
    return live;
}

// ---- LoopbackSocket ------------------------------------------------------------------------

LoopbackSocket::LoopbackSocket(Kind kind) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
    if (!fd_) throw_errno(errno, "socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port stays 0 in the zeroed address, so bind takes one the kernel chooses; getsockname
    // then writes the chosen port back into the same struct.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    auto* any = reinterpret_cast<sockaddr*>(&address);
    if (::bind(fd_.get(), any, length) != 0) throw_errno(errno, "bind 127.0.0.1:0");
    if (kind == listening && ::listen(fd_.get(), 16) != 0) throw_errno(errno, "listen on 127.0.0.1");
    if (::getsockname(fd_.get(), any, &length) != 0) throw_errno(errno, "getsockname");
    port_ = ntohs(address.sin_port);
}

pid_t start_server(const std::vector<std::string>& args, const std::string& output) {
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    // The argv pointers are built before fork, so the child allocates nothing.
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    // fork, not SpawnSetup: only the child itself can ask to die with the test.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("cannot fork for " + args.front());
    if (pid == 0) {
        // Only async-signal-safe calls from here: the test has threads.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent is already gone, the death signal would never come, so the child quits
        // instead of running unsupervised.
        if (::getppid() != parent) ::_exit(127);
        // If the output file cannot be opened, the child keeps the inherited stdout and stderr; an
        // exec failure exits with 127.
        const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        ::execv(argv.front(), argv.data());
        ::_exit(127);
    }
    return pid;
}

bool server_listening(pid_t& pid, int port, const std::string& what, const std::function<std::string()>& log) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        // waitpid returning the pid means the server exited and has been reaped, so no kill is
        // attempted.
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            return false;
        }
        if (accepts_connections(port)) return true;
        std::this_thread::sleep_for(20ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
    throw std::runtime_error(what + " did not accept connections on port " + std::to_string(port) + " within 30 s:\n" +
                             log());
}

// The socket closes as soon as the temporary is destroyed, so the port is free but no longer held.
int free_port() { return LoopbackSocket(LoopbackSocket::bound).port(); }

bool accepts_connections(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    // A blocking connect on a fresh socket; failing to create the socket also yields false.
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

std::vector<std::string> cli_args(const portal::UserSpec& user, const fs::path& manifest,
                                  const fs::path& output_directory, const std::string& download_type) {
    // Flags and their values alternate, in this order.
    return {"--user_name",     user.username,     "--password",         user.password,
            "--manifest",      manifest.string(), "--output_directory", output_directory.string(),
            "--download_type", download_type};
}

// ---- Installation --------------------------------------------------------------------------

Installation::Installation(const portal::Portal& portal, const InstallOptions& options) : dir_("brenvik-e2e-") {
    // Runs first so the data directory exists before the certificate and config are written into
    // it.
    lay_out();
    fs::create_directories(data_dir() / "certs");
    fs::copy_file(portal.ca_file(), data_dir() / "certs" / "ca.pem");
    portal::ClientConfig config;
    // Relative to the data directory, matching where the CA was just copied.
    config.ca_file = "certs/ca.pem";
    config.connect_timeout = options.connect_timeout;
    config.stall_timeout = options.stall_timeout;
    config.low_speed_limit = options.low_speed_limit;
    config.low_speed_time = options.low_speed_time;
    config.http_extra = options.http_extra;
    config.extra = options.extra;
    // The settings are rendered into YAML for the portal and written as config/config.yaml.
    write_config(portal::client_config_yaml(portal, config));
}

Installation::Installation(const std::string& config_yaml) : dir_("brenvik-e2e-") {
    lay_out();
    write_config(config_yaml);
}

void Installation::lay_out() const {
    for (const char* sub : {"config", "etc", "bin"}) fs::create_directories(data_dir() / sub);
    fs::create_directories(work_dir());
    // A copy, not a symlink: the program finds its data directory from its own real path.
    fs::copy_file(BRENVIK_CLI_PATH, binary());
    // Owner rwx, group r-x, others nothing, replacing the copied file's permissions.
    fs::permissions(binary(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

void Installation::write_config(const std::string& text) const { write_file(config_file(), text); }

fs::path Installation::write_file(const fs::path& path, std::string_view content) const {
    // For example "m.tsv" becomes <root>/work/m.tsv, while an absolute path is used as given.
    const fs::path full = path.is_absolute() ? path : work_dir() / path;
    if (full.has_parent_path()) fs::create_directories(full.parent_path());
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Existing content is truncated; a failed write shows up at the flush and throws.
    if (!out.flush()) throw std::runtime_error(full.string() + ": cannot write");
    return full;
}

fs::path Installation::write_manifest(const fs::path& path, const std::vector<std::vector<std::string>>& rows) const {
    return write_file(path, tsv(rows));
}

fs::path Installation::install_tool(const std::string& name, std::string_view script) const {
    const fs::path file = write_file(data_dir() / "bin" / name, script);
    // Replaces the permissions with owner rwx only.
    fs::permissions(file, fs::perms::owner_all);
    return file;
}

Result Installation::run(const std::vector<std::string>& args, RunOptions options) const {
    // Without this default e2e::run would start in the test's own directory; options is taken by
    // value, so the change stays local.
    if (options.cwd.empty()) options.cwd = work_dir();
    return e2e::run(binary(), args, options);
}

Process Installation::start(const std::vector<std::string>& args, RunOptions options) const {
    if (options.cwd.empty()) options.cwd = work_dir();
    return e2e::start(binary(), args, options);
}

// ---- files ---------------------------------------------------------------------------------

std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error(file.string() + ": cannot open");
    std::ostringstream text;
    // Streaming the whole buffer reads the file byte for byte, newlines and NULs included.
    text << in.rdbuf();
    return text.str();
}

std::string file_md5(const fs::path& file) { return portal::file_md5(file); }
std::string md5_hex(std::string_view data) { return portal::md5_hex(data); }

std::string tsv(const std::vector<std::vector<std::string>>& rows) {
    std::string text;
    // Each row goes through portal::tsv_line; no rows gives an empty string.
    for (const auto& row : rows) text += portal::tsv_line(row);
    return text;
}

// Examples: "a\n\nb" gives {"a", "", "b"}, "a\nb\n" gives {"a", "b"}, and "" gives no lines.
std::vector<std::string> lines(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            out.emplace_back(text.substr(start));
            break;
        }
        out.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

}  // namespace brenvik::e2e

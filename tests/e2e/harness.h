#pragma once

// What every end-to-end test uses: a throw-away installation of the built brenvik-cli for a test
// portal, running it with a hard time limit and captured output, and small file helpers.

#include "os/fd.h"
#include "portal/client_config.h"
#include "portal/portal.h"
#include "portal/temp_dir.h"

#include <chrono>
#include <functional>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace brenvik::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Result {
    int status = -1;         // exit status, or 128 + n after death by signal n
    std::string out;         // everything the process wrote on its standard output
    std::string err;         // ... and on its standard error
    bool timed_out = false;  // killed by the harness (the test has then already failed)
};

struct RunOptions {
    fs::path cwd;                        // empty: the installation's work directory (or ours)
    std::chrono::seconds timeout = 60s;  // then the process group is killed and the test fails
    std::vector<std::string> env;        // "NAME=value" set on top of the test's environment
};

// Where a signal goes: to the process itself, or to its whole process group, as a terminal's
// Ctrl-C does.
enum class SignalTo { process, group };

// A started child process. It runs in a process group of its own (pgid == pid), with stdin
// /dev/null, default signal dispositions and an empty signal mask. Move-only; dropping it kills
// the group and reaps the child.
class Process {
public:
    Process(pid_t pid, os::Fd out, os::Fd err);
    Process(Process&& other) noexcept;
    Process& operator=(Process&&) = delete;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process();

    pid_t pid() const { return pid_; }
    void signal(int sig) const;        // to the process itself
    void signal_group(int sig) const;  // to its whole process group, as a terminal's Ctrl-C does
    // Sends `sig` as `to` says, then waits for the end as wait() does.
    Result signal_and_wait(int sig, SignalTo to = SignalTo::process, std::chrono::milliseconds timeout = 30s);

    // Collects output until `needle` has appeared on stdout (or on stderr), the process has closed
    // both streams, or the time is up. True if the needle was seen.
    bool wait_for_output(std::string_view needle, std::chrono::milliseconds timeout = 30s);
    const std::string& out() const { return out_; }  // collected so far
    const std::string& err() const { return err_; }

    // Reads both streams to their end and reaps the process. After `timeout` the group is killed
    // and the test fails. Call once.
    Result wait(std::chrono::milliseconds timeout = 60s);

private:
    void pump(int timeout_ms);
    bool reap(bool block);
    void kill_all();

    pid_t pid_ = -1;
    os::Fd out_fd_, err_fd_;
    std::string out_, err_;
    bool reaped_ = false;
    int status_ = -1;
};

// Starts `program` with `args` (argv[1..]), no shell. Throws std::system_error if it can't.
// The test process becomes a child subreaper, so processes orphaned by the child are re-parented
// to the test (and show in live_descendants(getpid())) instead of vanishing under init.
Process start(const fs::path& program, const std::vector<std::string>& args, const RunOptions& options = {});
Result run(const fs::path& program, const std::vector<std::string>& args, const RunOptions& options = {});

// One process as /proc/<pid>/stat shows it now.
struct ProcStat {
    pid_t pid = 0;
    pid_t ppid = 0;
    char state = '?';  // R, S, D, T, ...; Z for a zombie, X for dead
    bool live() const { return state != 'Z' && state != 'X'; }
};
std::optional<ProcStat> proc_stat(pid_t pid);  // nothing once it has gone
std::vector<ProcStat> all_processes();         // every process /proc lists

// Live (not zombie) processes below `root` in the process tree.
std::vector<pid_t> live_descendants(pid_t root);

// A non-blocking TCP socket bound to 127.0.0.1 on a port the system chose, closed when it goes.
// Bound only, it holds a port where every connection is refused and that no other test can take
// meanwhile; listening, connections queue in its backlog until accepted. Throws
// std::system_error if it can't be had.
class LoopbackSocket {
public:
    enum Kind { bound, listening };
    explicit LoopbackSocket(Kind kind);

    int port() const { return port_; }
    int fd() const { return fd_.get(); }

private:
    os::Fd fd_;
    int port_ = 0;
};

// A port the system hands out now, for a server a test starts: it binds it a moment later, so it may
// be gone by then (start again on another).
int free_port();

// Whether something on 127.0.0.1 accepts a connection at `port` now.
bool accepts_connections(int port);

// A server of Debian's a test starts (nginx, tinyproxy): `args` (argv[0] the binary) run in a child
// that dies with the test, its standard output and error appended to `output`. Throws
// std::runtime_error naming the binary if it can't fork.
pid_t start_server(const std::vector<std::string>& args, const std::string& output);

// Whether the server `pid` accepts connections at `port` within 30 s: false, `pid` set to -1, when
// it exited first (its port was taken, say); after 30 s it is killed, reaped, `pid` set to -1, and
// std::runtime_error "<what> did not accept connections ..." thrown with `log` appended.
bool server_listening(pid_t& pid, int port, const std::string& what, const std::function<std::string()>& log);

// Argument vectors for common runs.
std::vector<std::string> cli_args(const portal::UserSpec& user, const fs::path& manifest,
                                  const fs::path& output_directory, const std::string& download_type = "drs");

struct InstallOptions {
    long connect_timeout = 5;
    long stall_timeout = 3;
    long low_speed_limit = -1;  // below 0: the key is left out
    long low_speed_time = 0;    // 0: the key is left out
    std::string http_extra;     // more keys of the http section, as YAML lines
    std::string extra;          // more sections, as YAML lines ("drs:\n  bulk-size: 200\n")
};

// A temporary installation: <root>/install holds a copy of the built brenvik-cli beside its data
// directory (config/config.yaml, certs/ca.pem, etc/, bin/); <root>/work is where runs start and
// where manifests and outputs go. Everything is removed when it goes.
class Installation {
public:
    // config.yaml for `portal`, trusting its CA (copied to certs/ca.pem, referred to relatively).
    explicit Installation(const portal::Portal& portal, const InstallOptions& options = {});
    // config.yaml as given (nothing else is written; the ca.pem is not copied).
    explicit Installation(const std::string& config_yaml);

    const fs::path& root() const { return dir_.path(); }
    fs::path data_dir() const { return root() / "install"; }
    fs::path binary() const { return data_dir() / "brenvik-cli"; }
    fs::path work_dir() const { return root() / "work"; }
    fs::path config_file() const { return data_dir() / "config" / "config.yaml"; }

    void write_config(const std::string& text) const;
    // Writes a file (parents made); a relative path is taken under work_dir(). Returns its path.
    fs::path write_file(const fs::path& path, std::string_view content) const;
    // A manifest from rows of cells (the first row is the header), quoted where needed.
    fs::path write_manifest(const fs::path& path, const std::vector<std::vector<std::string>>& rows) const;
    // An executable script at bin/<name> (e.g. a stand-in "ascp-linux").
    fs::path install_tool(const std::string& name, std::string_view script) const;

    Result run(const std::vector<std::string>& args, RunOptions options = {}) const;
    Process start(const std::vector<std::string>& args, RunOptions options = {}) const;

private:
    void lay_out() const;

    portal::TempDir dir_;
};

// Files.
std::string read_file(const fs::path& file);  // throws std::runtime_error naming the file
std::string file_md5(const fs::path& file);   // lower-case hex
std::string md5_hex(std::string_view data);
std::string tsv(const std::vector<std::vector<std::string>>& rows);  // tab-separated, "\n" ends
std::vector<std::string> lines(std::string_view text);               // split at "\n", no empty last

}  // namespace brenvik::e2e

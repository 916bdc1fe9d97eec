#include "slurm.h"

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <set>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace brenvik::e2e {

namespace {

const fs::path munged_binary = "/usr/sbin/munged";
const fs::path slurmctld_binary = "/usr/sbin/slurmctld";
const fs::path slurmd_binary = "/usr/sbin/slurmd";
const fs::path slurmstepd_binary = "/usr/sbin/slurmstepd";
const fs::path sbatch_binary = "/usr/bin/sbatch";
const fs::path sinfo_binary = "/usr/bin/sinfo";
const fs::path squeue_binary = "/usr/bin/squeue";
const fs::path scancel_binary = "/usr/bin/scancel";
const char* const partition = "brenvik";

// The last `most` bytes of a file, or a note that there is none.
std::string tail_of(const fs::path& file, std::size_t most = 4000) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return "(no " + file.filename().string() + ")\n";
    std::ostringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    return all.size() <= most ? all : "...\n" + all.substr(all.size() - most);
}

// The machine's name as slurmctld and slurmd take it: up to the first dot.
std::string short_hostname() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) throw std::runtime_error("gethostname failed");
    const std::string full = name;
    return full.substr(0, full.find('.'));
}

// Half the machine's memory in MiB: the node must not claim more than slurmd finds.
long node_memory_mib() {
    struct sysinfo info {};
    if (::sysinfo(&info) != 0) throw std::runtime_error("sysinfo failed");
    return static_cast<long>(std::uint64_t{info.totalram} * info.mem_unit / (1024 * 1024) / 2);
}

void write_text(const fs::path& file, std::string_view text, mode_t mode) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    const bool written = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0) ::close(fd);
    if (!written) throw std::runtime_error(file.string() + ": cannot write");
}

// A munge key of its own: munged wants at least 32 random bytes, readable by its user alone.
void write_munge_key(const fs::path& file) {
    std::ifstream random("/dev/urandom", std::ios::binary);
    std::string key(1024, '\0');
    if (!random.read(key.data(), static_cast<std::streamsize>(key.size()))) {
        throw std::runtime_error("/dev/urandom: cannot read a munge key");
    }
    write_text(file, key, 0400);
}

// A process's name as the kernel keeps it, also for a zombie; empty once it has gone.
std::string command_name(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

using Clock = std::chrono::steady_clock;

// How long the three daemons may take to start, all together.
constexpr std::chrono::seconds start_time = 60s;

template <class Condition>
bool poll_until(Clock::time_point deadline, Condition condition) {
    while (Clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return condition();
}

}  // namespace

// ---- Daemon ----------------------------------------------------------------------------------

Daemon::Daemon(const fs::path& program, const std::vector<std::string>& args, const fs::path& output) {
    std::vector<std::string> all{program.string()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string output_name = output.string();
    // fork, not SpawnSetup: only the child itself can ask to die with the test.
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("cannot fork for " + program.string());
    if (pid_ == 0) {
        // Only async-signal-safe calls from here: the test has threads.
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        const int in = ::open("/dev/null", O_RDONLY);
        if (in >= 0) ::dup2(in, 0);
        const int fd = ::open(output_name.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::setpgid(pid_, pid_);  // also here, so that a signal to the group reaches it from the start
}

Daemon::Daemon(Daemon&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

Daemon& Daemon::operator=(Daemon&& other) noexcept {
    if (this != &other) {
        stop(0ms);
        pid_ = std::exchange(other.pid_, -1);
    }
    return *this;
}

Daemon::~Daemon() { stop(0ms); }

bool Daemon::exited() {
    if (pid_ <= 0) return true;
    if (::waitpid(pid_, nullptr, WNOHANG) != pid_) return false;
    ::kill(-pid_, SIGKILL);  // whatever it left in its group
    pid_ = -1;
    return true;
}

void Daemon::stop(std::chrono::milliseconds grace) {
    if (pid_ <= 0) return;
    if (grace > 0ms) {
        ::kill(-pid_, SIGTERM);
        const auto deadline = Clock::now() + grace;
        while (Clock::now() < deadline) {
            if (exited()) return;
            std::this_thread::sleep_for(50ms);
        }
    }
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

// ---- Slurm -----------------------------------------------------------------------------------

std::string Slurm::unavailable() {
    if (::geteuid() != 0) {
        return "the one-node Slurm runs slurmctld and slurmd as root, and this test runs as uid " +
               std::to_string(::geteuid());
    }
    for (const fs::path& binary : {munged_binary, slurmctld_binary, slurmd_binary, slurmstepd_binary, sbatch_binary,
                                   sinfo_binary, squeue_binary, scancel_binary}) {
        if (::access(binary.c_str(), X_OK) != 0) {
            return binary.string() + " is not installed (scripts/setup installs slurm-wlm and munge)";
        }
    }
    return "";
}

Slurm::Slurm() : dir_("brenvik-slurm-"), node_(short_hostname()) {
    // slurmstepd leaves its parent at once: it is to be re-parented to the test, to be found and killed.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    const fs::path munge = dir_.path() / "munge";
    fs::create_directories(munge);
    fs::create_directories(dir_.path() / "state");
    fs::create_directories(dir_.path() / "spool");
    // munged serves its socket only from directories that everybody may enter.
    ::chmod(dir_.path().c_str(), 0755);
    ::chmod(munge.c_str(), 0755);
    write_munge_key(munge / "munge.key");
    const auto deadline = Clock::now() + start_time;
    munged_ =
        Daemon(munged_binary,
               {"--foreground", "--socket=" + (munge / "munge.socket").string(),
                "--key-file=" + (munge / "munge.key").string(), "--log-file=" + (munge / "munged.log").string(),
                "--pid-file=" + (munge / "munged.pid").string(), "--seed-file=" + (munge / "munged.seed").string()},
               dir_.path() / "munged.out");
    if (!poll_until(deadline, [&] { return munged_.exited() || fs::exists(munge / "munge.socket"); }) ||
        munged_.exited()) {
        throw std::runtime_error("munged did not start:\n" + logs());
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
        controller_port_ = free_port();
        write_config(free_port());
        if (start(deadline)) return;
    }
    throw std::runtime_error("slurmctld or slurmd did not start:\n" + logs());
}

Slurm::~Slurm() {
    if (!slurmctld_.exited()) cancel_jobs();
    slurmd_.stop(5s);
    slurmctld_.stop(5s);
    kill_job_steps();
    munged_.stop(5s);
}

std::string Slurm::conf_variable() const { return "SLURM_CONF=" + (dir_.path() / "slurm.conf").string(); }

Result Slurm::command(const fs::path& program, const std::vector<std::string>& args, RunOptions options) const {
    options.env.push_back(conf_variable());
    return run(program, args, options);
}

std::string Slurm::logs() const {
    std::string all;
    for (const char* name : {"munged.out", "slurmctld.out", "slurmd.out"}) {
        all += "---- " + std::string(name) + "\n" + tail_of(dir_.path() / name);
    }
    return all;
}

void Slurm::write_config(int node_port) const {
    const std::string dir = dir_.path().string();
    const long cpus = std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN));
    std::ostringstream c;
    c << "ClusterName=brenvik\n"
      << "SlurmctldHost=" << node_ << "(127.0.0.1)\n"
      << "SlurmctldPort=" << controller_port_ << "\nSlurmdPort=" << node_port
      << "\n"
      // Both daemons bind the addresses above, not every address of the machine.
      << "CommunicationParameters=NoCtldInAddrAny,NoInAddrAny\n"
      << "SlurmUser=root\nSlurmdUser=root\n"
      << "AuthType=auth/munge\nCredType=cred/munge\nAuthInfo=socket=" << dir << "/munge/munge.socket\n"
      << "StateSaveLocation=" << dir << "/state\nSlurmdSpoolDir=" << dir << "/spool\n"
      << "SlurmctldPidFile=" << dir << "/slurmctld.pid\nSlurmdPidFile=" << dir << "/slurmd.pid\n"
      << "SlurmctldLogFile=" << dir << "/slurmctld.log\nSlurmdLogFile=" << dir << "/slurmd.log\n"
      << "MailProg=/bin/true\n"
      // No cgroups and no accounting: what a container offers is enough.
      << "ProctrackType=proctrack/linuxproc\nTaskPlugin=task/none\nJobAcctGatherType=jobacct_gather/none\n"
      << "AccountingStorageType=accounting_storage/none\nJobCompType=jobcomp/none\nMpiDefault=none\n"
      << "SelectType=select/cons_tres\nSelectTypeParameters=CR_Core\n"
      // The node is what this file says, whatever slurmd counts: it is never drained for a mismatch.
      << "SlurmdParameters=config_overrides\nReturnToService=2\n"
      << "SchedulerType=sched/builtin\nKillWait=2\n"
      << "NodeName=" << node_ << " NodeAddr=127.0.0.1 CPUs=" << cpus << " RealMemory=" << node_memory_mib()
      << " State=UNKNOWN\n"
      // A job left behind by a test that died ends within minutes.
      << "PartitionName=" << partition << " Nodes=" << node_ << " Default=YES MaxTime=10 State=UP\n";
    write_text(dir_.path() / "slurm.conf", c.str(), 0644);
}

bool Slurm::start(std::chrono::steady_clock::time_point deadline) {
    const std::string conf = (dir_.path() / "slurm.conf").string();
    const auto late = [&](const std::string& what) {
        return std::runtime_error(what + " within " + std::to_string(start_time.count()) + " s:\n" + logs());
    };
    slurmctld_ = Daemon(slurmctld_binary, {"-D", "-f", conf}, dir_.path() / "slurmctld.out");
    if (!poll_until(deadline, [&] { return slurmctld_.exited() || accepts_connections(controller_port_); })) {
        throw late("slurmctld did not listen on 127.0.0.1:" + std::to_string(controller_port_));
    }
    if (slurmctld_.exited()) return false;
    slurmd_ = Daemon(slurmd_binary, {"-D", "-f", conf, "-N", node_}, dir_.path() / "slurmd.out");
    if (!poll_until(deadline, [&] { return slurmd_.exited() || node_idle(); })) {
        throw late("the node " + node_ + " did not take jobs");
    }
    if (!slurmd_.exited()) return true;
    slurmctld_.stop(0ms);
    return false;
}

bool Slurm::node_idle() const {
    const Result r = command(sinfo_binary, {"--noheader", "--Node", "--format=%t"}, RunOptions{{}, 10s, {}});
    return r.status == 0 && r.out == "idle\n";
}

// Cancels every job of the cluster and waits until slurmctld has none left running.
void Slurm::cancel_jobs() const {
    command(scancel_binary, {"--partition=" + std::string(partition)}, RunOptions{{}, 10s, {}});
    poll_until(Clock::now() + 15s, [&] {
        const Result r = command(squeue_binary, {"--noheader", "--format=%i"}, RunOptions{{}, 10s, {}});
        return r.status != 0 || r.out.empty();
    });
}

// Kills the sessions of the slurmstepd processes the test has been left (each job step runs in
// one), and reaps what of them ends up a child of the test: slurmstepd itself, and the job's
// processes once it has gone.
void Slurm::kill_job_steps() const {
    std::set<pid_t> sessions;
    for (const ProcStat& p : all_processes()) {
        const pid_t session = ::getsid(p.pid);
        if (p.ppid == ::getpid() && session > 0 && command_name(p.pid) == "slurmstepd") sessions.insert(session);
    }
    if (sessions.empty()) return;
    poll_until(Clock::now() + 10s, [&] {
        bool left = false;
        for (const ProcStat& p : all_processes()) {
            if (sessions.count(::getsid(p.pid)) == 0) continue;
            left = true;
            if (p.live()) ::kill(p.pid, SIGKILL);
            if (p.ppid == ::getpid()) ::waitpid(p.pid, nullptr, WNOHANG);
        }
        return !left;
    });
}

}  // namespace brenvik::e2e

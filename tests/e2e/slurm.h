#pragma once

// A one-node Slurm cluster for the end-to-end tests: Debian's munged, slurmctld and slurmd,
// started by the test as root with a munge key, a socket and a slurm.conf of their own, the two
// Slurm daemons listening on 127.0.0.1 only. Jobs run on this machine, as root, and reach servers
// of the test on 127.0.0.1.
//
// Contract: it serves from construction until destruction. Each daemon runs in the foreground as
// a child of the test, in a process group of its own, and the kernel kills it if the test process
// dies first. On destruction every job is cancelled, the daemons are stopped, and the job steps
// they left (slurmstepd runs each job in a session of its own) are killed. Everything they write
// (key, configuration, state, spool, logs) is in a temporary directory, removed with it.

#include "harness.h"
#include "portal/temp_dir.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace brenvik::e2e {

// One daemon run by the test: forked in a process group of its own, its output in a file, killed
// with its group and reaped when this goes.
class Daemon {
public:
    Daemon() = default;
    Daemon(const fs::path& program, const std::vector<std::string>& args, const fs::path& output);
    Daemon(Daemon&& other) noexcept;
    Daemon& operator=(Daemon&& other) noexcept;
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;
    ~Daemon();

    bool exited();  // reaps it if so
    // SIGTERM to its group; SIGKILL to the group if it has not ended within `grace`.
    void stop(std::chrono::milliseconds grace = std::chrono::seconds(10));

private:
    pid_t pid_ = -1;
};

class Slurm {
public:
    // Starts munged, slurmctld and slurmd and waits, at most a minute, until the node takes jobs.
    // Throws std::runtime_error with the daemons' logs if they do not start.
    Slurm();
    ~Slurm();
    Slurm(const Slurm&) = delete;
    Slurm& operator=(const Slurm&) = delete;

    // Why this machine cannot run it (not root, slurm-wlm or munge not installed); empty if it can.
    static std::string unavailable();

    // "SLURM_CONF=<its slurm.conf>", for sbatch, squeue and scancel to speak to this cluster.
    std::string conf_variable() const;
    // Runs a Slurm command (e.g. "/usr/bin/sbatch") against this cluster, `env` on top.
    Result command(const fs::path& program, const std::vector<std::string>& args, RunOptions options) const;
    // The daemons' logs, for a failure message.
    std::string logs() const;

private:
    void write_config(int node_port) const;
    // false if a daemon exited (its port taken meanwhile); throws if one is not up by `deadline`.
    bool start(std::chrono::steady_clock::time_point deadline);
    bool node_idle() const;
    void cancel_jobs() const;
    void kill_job_steps() const;

    portal::TempDir dir_;
    std::string node_;
    int controller_port_ = 0;
    Daemon munged_, slurmctld_, slurmd_;
};

}  // namespace brenvik::e2e

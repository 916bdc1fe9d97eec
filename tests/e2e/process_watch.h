#pragma once

// Watching the processes of a run from /proc while it lasts: open files and memory of the main
// process and of its workers.

#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <unistd.h>

namespace brenvik::e2e {

// An AddressSanitizer build: every process is several times slower and larger (shadow memory,
// red zones, a quarantine of freed memory).
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool sanitized = true;
#else
inline constexpr bool sanitized = false;
#endif
#else
inline constexpr bool sanitized = false;
#endif

// What /proc says about one process now; nothing once it has gone.
struct Sample {
    std::size_t open_files = 0;
    std::size_t resident_kib = 0;  // VmRSS
    std::size_t peak_kib = 0;      // VmHWM: the most resident_kib has been
    char state = '?';
};

inline std::optional<Sample> sample(pid_t pid) {
    const fs::path proc = "/proc/" + std::to_string(pid);
    Sample s;
    std::error_code ec;
    for (fs::directory_iterator it(proc / "fd", ec), end; !ec && it != end; it.increment(ec)) ++s.open_files;
    if (ec) return std::nullopt;
    std::ifstream status(proc / "status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("State:", 0) == 0 && line.size() > 7) s.state = line[line.find_first_not_of(" \t", 6)];
        if (line.rfind("VmRSS:", 0) == 0) s.resident_kib = std::stoul(line.substr(6));
        if (line.rfind("VmHWM:", 0) == 0) s.peak_kib = std::stoul(line.substr(6));
    }
    return s;
}

// Bounds on memory are looser in a sanitizer build: shadow memory, red zones, a quarantine.
inline constexpr std::size_t memory_scale = sanitized ? 3 : 1;

// A sanitizer keeps freed memory in a quarantine of 256 MiB by default, so its processes grow
// with the work they have done, leak or not; a small one makes resident memory mean something.
// "ASAN_OPTIONS=...", for the environment of a run whose memory is measured.
inline std::string sanitizer_options() {
    const char* given = std::getenv("ASAN_OPTIONS");
    return "ASAN_OPTIONS=" + std::string(given ? given : "") + (given && *given ? ":" : "") +
           "quarantine_size_mb=4:thread_local_quarantine_size_kb=64";
}

// What a ProcessWatch saw of a run.
struct Figures {
    struct Maxima {
        std::size_t open_files = 0;
        std::size_t resident_kib = 0;
        std::size_t peak_kib = 0;
    };
    Maxima main, worker;
    std::size_t rounds = 0;        // samplings of the main process
    std::size_t most_workers = 0;  // workers alive at once
    std::set<pid_t> workers_seen;
};

// Samples a run's main process and every worker below it each `interval` until stopped or the
// main process has ended. A high-water mark only grows, so the last reading before a process ends
// holds its peak. (getrusage of the children is no use: a child started by posix_spawn shares
// the test's memory until its exec, and its peak starts at the test's.) Read the figures after
// stop().
class ProcessWatch {
public:
    ProcessWatch(pid_t main, std::chrono::milliseconds interval)
        : main_(main), interval_(interval), thread_([this] { watch(); }) {}
    ~ProcessWatch() { stop(); }
    ProcessWatch(const ProcessWatch&) = delete;
    ProcessWatch& operator=(const ProcessWatch&) = delete;

    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

    const Figures& figures() const { return figures_; }

private:
    static void raise(Figures::Maxima& max, const Sample& s) {
        max.open_files = std::max(max.open_files, s.open_files);
        max.resident_kib = std::max(max.resident_kib, s.resident_kib);
        max.peak_kib = std::max(max.peak_kib, s.peak_kib);
    }

    void watch() {
        while (!stop_) {
            if (const auto s = sample(main_)) {
                if (s->state == 'Z') break;
                raise(figures_.main, *s);
                ++figures_.rounds;
            }
            // A worker leads a process group of its own; anything else below the main process
            // (a sanitizer's helper) is not one.
            std::size_t workers = 0;
            for (const pid_t pid : live_descendants(main_)) {
                const auto s = sample(pid);
                if (!s || s->state == 'Z' || ::getpgid(pid) != pid) continue;
                ++workers;
                figures_.workers_seen.insert(pid);
                raise(figures_.worker, *s);
            }
            figures_.most_workers = std::max(figures_.most_workers, workers);
            std::this_thread::sleep_for(interval_);
        }
    }

    pid_t main_;
    std::chrono::milliseconds interval_;
    std::atomic<bool> stop_{false};
    Figures figures_;
    std::thread thread_;  // last: it starts once the members it uses exist
};

// A run to its end, and what was seen of its processes meanwhile.
struct WatchedRun {
    Result result;
    Figures seen;
};

// Waits for `cli` to end (its group killed after `timeout`), sampling it each `interval`.
inline WatchedRun watch_to_end(Process cli, std::chrono::milliseconds interval, std::chrono::milliseconds timeout) {
    ProcessWatch watch(cli.pid(), interval);
    Result result = cli.wait(timeout);
    watch.stop();
    return {std::move(result), watch.figures()};
}

// The peaks of a run's main process and of its largest worker, shown as `what`'s figures, each under
// `kib` (times memory_scale): the memory check of a run that must not hold its input whole.
inline void expect_peaks_below(const WatchedRun& run, std::size_t kib, const std::string& what) {
    std::cout << "[ figures  ] " << what << ": peak resident " << run.seen.main.peak_kib << " KiB (main), "
              << run.seen.worker.peak_kib << " KiB (workers), " << run.seen.rounds << " readings\n";
    ASSERT_GT(run.seen.rounds, 0u);
    EXPECT_LT(run.seen.main.peak_kib, kib * memory_scale);
    EXPECT_LT(run.seen.worker.peak_kib, kib * memory_scale);
}

}  // namespace brenvik::e2e

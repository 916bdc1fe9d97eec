// bench-timed: runs a command N times and prints
//   <median wall s> <min wall s> <max wall s> <peak RSS KiB> <median CPU s>
// The peak is that of the largest single process: wait4 reports the child's own peak or that of
// any descendant it reaped (the workers of brenvik-cli), whichever is larger. CPU time is user plus
// system time of the child and the descendants it reaped.
//
//   bench-timed [-n N] [-o LOG] -- PROGRAM [ARGS...]
//
// Standard input is /dev/null; standard output and error go to LOG (appended) or /dev/null. A run
// that does not exit with status 0 stops it with status 1.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

struct Settings {
    long runs = 1;
    std::string log = "/dev/null";
    char** command = nullptr;
};

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "bench-timed: %s\n", message.c_str());
    std::exit(1);
}

Settings parse(int argc, char** argv) {
    Settings s;
    int i = 1;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        if (std::strcmp(argv[i], "-n") == 0 && i + 1 < argc) {
            s.runs = std::strtol(argv[++i], nullptr, 10);
        } else if (std::strcmp(argv[i], "-o") == 0 && i + 1 < argc) {
            s.log = argv[++i];
        } else {
            fail(std::string("unknown argument: ") + argv[i]);
        }
    }
    if (i + 1 >= argc || s.runs < 1) fail("usage: bench-timed [-n N] [-o LOG] -- PROGRAM [ARGS...]");
    s.command = argv + i + 1;
    return s;
}

double now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; }

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Run {
    double wall = 0;
    double cpu = 0;
    long peak_kib = 0;
};

Run run_once(const Settings& s) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, s.log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);

    const double start = now();
    pid_t pid = 0;
    const int error = posix_spawnp(&pid, s.command[0], &actions, nullptr, s.command, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) fail(std::string(s.command[0]) + ": " + std::strerror(error));

    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) fail(std::string("wait4: ") + std::strerror(errno));
    }
    const double elapsed = now() - start;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fail(std::string(s.command[0]) + " failed (status " + std::to_string(status) + "), see " + s.log);
    }
    return Run{elapsed, seconds(usage.ru_utime) + seconds(usage.ru_stime), usage.ru_maxrss};
}

}  // namespace

int main(int argc, char** argv) {
    const Settings s = parse(argc, argv);
    std::vector<double> walls, cpus;
    long peak_kib = 0;
    for (long i = 0; i < s.runs; ++i) {
        const Run r = run_once(s);
        walls.push_back(r.wall);
        cpus.push_back(r.cpu);
        peak_kib = std::max(peak_kib, r.peak_kib);
    }
    const auto [lo, hi] = std::minmax_element(walls.begin(), walls.end());
    std::printf("%.6f %.6f %.6f %ld %.6f\n", median(walls), *lo, *hi, peak_kib, median(cpus));
    return 0;
}

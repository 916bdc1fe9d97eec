// Load and soak: thousands of small rows over eight workers against the portal. Every file must
// arrive once with its MD5, nothing else may be left in the tree, and no process of the run may
// grow its open files or its memory with the rows it has done.
//
// BRENVIK_LOAD_ROWS sets the number of rows (default 10,000; 3,000 in a sanitizer build, where
// every process is several times slower and larger).

#include "checks.h"
#include "harness.h"
#include "portal/content.h"
#include "portal/manifest_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace brenvik::e2e {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

std::size_t load_rows() {
    if (const char* text = std::getenv("BRENVIK_LOAD_ROWS")) {
        const long value = std::strtol(text, nullptr, 10);
        if (value > 0) return static_cast<std::size_t>(value);
    }
    return sanitized ? 3000 : 10000;
}

// Generous ceilings: a leak of one descriptor or a few hundred bytes per row crosses them long
// before the end of the run. A sanitizer build keeps shadow memory besides.
constexpr std::size_t max_open_files = 64;
constexpr std::size_t max_resident_kib = (sanitized ? 128 : 64) * 1024;

// A sanitizer keeps freed memory in a quarantine of 256 MiB by default, so its processes grow
// with the work they have done, leak or not; a small one makes resident memory mean something.
std::string sanitizer_options() {
    const char* given = std::getenv("ASAN_OPTIONS");
    return "ASAN_OPTIONS=" + std::string(given ? given : "") + (given && *given ? ":" : "") +
           "quarantine_size_mb=4:thread_local_quarantine_size_kb=64";
}

// What /proc says about one process now; nothing once it has gone.
struct Sample {
    std::size_t open_files = 0;
    std::size_t resident_kib = 0;
    char state = '?';
};

std::optional<Sample> sample(pid_t pid) {
    const fs::path proc = "/proc/" + std::to_string(pid);
    Sample s;
    std::error_code ec;
    for (fs::directory_iterator it(proc / "fd", ec), end; !ec && it != end; it.increment(ec)) ++s.open_files;
    if (ec) return std::nullopt;
    std::ifstream status(proc / "status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("State:", 0) == 0 && line.size() > 7) s.state = line[line.find_first_not_of(" \t", 6)];
        if (line.rfind("VmRSS:", 0) == 0) s.resident_kib = std::stoul(line.substr(6));
    }
    return s;
}

// Samples the main process and every process below it every 100 ms while the run lasts.
class ProcessWatch {
public:
    explicit ProcessWatch(pid_t main) : main_(main), thread_([this] { watch(); }) {}
    ~ProcessWatch() { stop(); }
    ProcessWatch(const ProcessWatch&) = delete;
    ProcessWatch& operator=(const ProcessWatch&) = delete;

    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

    struct Maxima {
        std::size_t open_files = 0;
        std::size_t resident_kib = 0;
    };
    Maxima main_max, worker_max;
    std::size_t rounds = 0;
    std::size_t most_workers = 0;  // workers alive at once
    std::set<pid_t> workers_seen;

private:
    static void raise(Maxima& max, const Sample& s) {
        max.open_files = std::max(max.open_files, s.open_files);
        max.resident_kib = std::max(max.resident_kib, s.resident_kib);
    }

    void watch() {
        while (!stop_) {
            if (const auto s = sample(main_)) {
                if (s->state == 'Z') break;
                raise(main_max, *s);
            }
            // A worker leads a process group of its own; anything else below the main process
            // (a sanitizer's helper) is not one.
            std::size_t workers = 0;
            for (const pid_t pid : live_descendants(main_)) {
                const auto s = sample(pid);
                if (!s || s->state == 'Z' || ::getpgid(pid) != pid) continue;
                ++workers;
                workers_seen.insert(pid);
                raise(worker_max, *s);
            }
            most_workers = std::max(most_workers, workers);
            ++rounds;
            std::this_thread::sleep_for(100ms);
        }
    }

    pid_t main_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Every regular file and everything else below `root`, relative to it.
std::map<std::string, fs::file_type> tree(const fs::path& root) {
    std::map<std::string, fs::file_type> found;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        found[fs::relative(entry.path(), root).string()] = entry.symlink_status().type();
    }
    return found;
}

// Processes below the test (it is a subreaper), zombies included.
std::size_t processes_below(pid_t root) {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string text;
        if (!std::getline(in, text) || text.rfind(')') == std::string::npos) continue;
        std::istringstream rest(text.substr(text.rfind(')') + 1));
        char state = 0;
        pid_t ppid = 0;
        if (rest >> state >> ppid && ppid == root) ++n;
    }
    return n;
}

TEST(Load, ManySmallRowsOverEightWorkersArriveOnceEachWithBoundedResources) {
    const std::size_t rows = load_rows();
    portal::Portal portal;
    // Contents held in memory and each MD5 taken once: the portal's file helpers work in 1 MiB
    // pieces, which a sanitizer build makes slow for thousands of small files.
    std::vector<portal::FileSpec> files;
    std::vector<std::string> md5s;
    std::string manifest_text = portal::tsv_line({"DRS_ID", "FILE_NAME", "PATH", "MD5_CHECKSUM"});
    for (std::size_t i = 0; i < rows; ++i) {
        portal::FileSpec file = portal::text_file("L" + std::to_string(i), portal::generated_content(1024, i + 1));
        file.name = "f" + std::to_string(i) + ".bin";
        file.path = "/load/d" + std::to_string(i % 50) + "/" + file.name;
        md5s.push_back(md5_hex(*file.content));
        manifest_text += portal::tsv_line({file.id, file.name, file.path, md5s.back()});
        files.push_back(portal.add_file(file));
    }
    const Installation install(portal);
    const fs::path manifest = install.write_file("manifest.tsv", manifest_text);
    const fs::path out = install.work_dir() / "out";

    std::vector<std::string> args = cli_args(portal.user(), manifest, out);
    args.insert(args.end(), {"--checksum", "--processes", "8"});
    Process cli = install.start(args, RunOptions{{}, 100s, {sanitizer_options()}});
    ProcessWatch watch(cli.pid());
    const Result result = cli.wait(100s);
    watch.stop();

    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 0) << result.err.substr(0, 3000);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(occurrences(result.out, "Checksum Validation: Successful\n"), rows);
    EXPECT_TRUE(result.out.ends_with("Finished the Download Process\n"));

    // Exactly the expected files, each with its MD5, and nothing else: no .part, no strays.
    std::map<std::string, fs::file_type> expected;
    for (const auto& file : files) {
        for (fs::path p = fs::path(file.path.substr(1)); !p.empty(); p = p.parent_path()) {
            expected.emplace(p.string(), fs::file_type::directory);
        }
        expected[file.path.substr(1)] = fs::file_type::regular;
    }
    EXPECT_TRUE(tree(out) == expected) << "the output tree holds other entries than the " << rows << " files";
    std::size_t verified = 0;
    for (std::size_t i = 0; i < rows; ++i) {
        const fs::path local = out / files[i].path.substr(1);
        ASSERT_TRUE(fs::is_regular_file(local)) << local;
        EXPECT_EQ(md5_hex(read_file(local)), md5s[i]) << local;
        ++verified;
    }

    // Each file was fetched exactly once, and each row reported exactly once.
    std::map<std::string, std::size_t> fetched;
    for (const auto& request : portal.requests(portal::Route::file)) ++fetched[request.id];
    EXPECT_EQ(fetched.size(), rows);
    EXPECT_TRUE(std::all_of(fetched.begin(), fetched.end(), [](const auto& f) { return f.second == 1; }));
    EXPECT_EQ(portal.count(portal::Route::drs_object), rows);
    std::set<std::string> reported;
    for (const std::string& line : lines(result.out)) {
        if (line.rfind("UUID: ", 0) != 0) continue;
        EXPECT_TRUE(reported.insert(line.substr(6)).second) << line;
    }
    EXPECT_EQ(reported.size(), rows);

    std::cout << "[ figures  ] " << rows << " rows, " << verified << " files verified, " << watch.rounds
              << " samples; main: max " << watch.main_max.open_files << " fds, " << watch.main_max.resident_kib
              << " KiB resident; workers (" << watch.workers_seen.size() << " seen, at most " << watch.most_workers
              << " at once): max " << watch.worker_max.open_files << " fds, " << watch.worker_max.resident_kib
              << " KiB resident\n";
    EXPECT_GT(watch.rounds, 3u) << "the run was too short to sample";
    EXPECT_EQ(watch.workers_seen.size(), 8u) << "a worker was replaced or one too many started";
    EXPECT_LE(watch.most_workers, 8u);
    EXPECT_LT(watch.main_max.open_files, max_open_files);
    EXPECT_LT(watch.worker_max.open_files, max_open_files);
    EXPECT_LT(watch.main_max.resident_kib, max_resident_kib);
    EXPECT_LT(watch.worker_max.resident_kib, max_resident_kib);
    // Nothing below the test any more, not even a zombie.
    EXPECT_EQ(processes_below(::getpid()), 0u);
}

}  // namespace
}  // namespace brenvik::e2e

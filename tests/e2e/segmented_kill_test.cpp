// SIGKILL at random moments of a segmented download, many times over: after every kill the
// partial file's record claims no byte that is not on disk as the server sent it, and the runs
// that follow finish the file from what was kept.

#include "site.h"

#include <csignal>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace brenvik::e2e {
namespace {

constexpr std::uint64_t mib = 1 << 20;
constexpr std::uint64_t size = 64 * mib;
constexpr int kills = 50;

InstallOptions segmented() {
    InstallOptions options = install_options();
    options.http_extra = "  segment-min-size: 1048576\n";
    return options;
}

// 4 connections of 4 MiB/s: a whole run takes about 4 s, so kills land all over it.
portal::PortalOptions capped() {
    portal::PortalOptions options;
    options.rate_limit = 4 * mib;
    options.record = false;
    return options;
}

class SegmentedKill : public DrsRun {
protected:
    SegmentedKill() : DrsRun(segmented(), capped()) {}

    // The ranges the mark claims complete ("done <first> <end>" lines that are whole), or, for a
    // mark of a file written from its first byte on, the file's length from 0.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> claimed(const fs::path& part) const {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
        const fs::path mark_path(part.string() + ".state");
        if (!fs::exists(part) || !fs::exists(mark_path)) return ranges;  // a file without a mark is not resumed
        std::istringstream mark(read_file(mark_path));
        bool segmented = false;
        for (std::string line; std::getline(mark, line);) {
            if (mark.eof()) break;  // no line end: cut short, counts for nothing
            unsigned long long a = 0;
            unsigned long long b = 0;
            if (line.starts_with("segments ")) segmented = true;
            if (std::sscanf(line.c_str(), "done %llu %llu", &a, &b) == 2) ranges.emplace_back(a, b);
        }
        if (!segmented) ranges = {{0, fs::file_size(part)}};
        return ranges;
    }

    std::uint64_t claimed_bytes(const fs::path& part) const {
        std::uint64_t sum = 0;
        for (const auto& [first, end] : claimed(part)) sum += end - first;
        return sum;
    }

    // When the partial file was last written to; absent while there is none.
    static std::optional<fs::file_time_type> written_at(const fs::path& part) {
        std::error_code error;
        const fs::file_time_type time = fs::last_write_time(part, error);
        if (error) return std::nullopt;
        return time;
    }

    // Until the run writes to the partial file (so its download is under way), ends, or 30 s are
    // up: a slow machine can spend longer than a kill's delay on start-up alone.
    static void wait_for_data(const Process& run, const fs::path& part, std::optional<fs::file_time_type> before) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (written_at(part) == before && std::chrono::steady_clock::now() < until) {
            const auto stat = proc_stat(run.pid());
            if (!stat || !stat->live()) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
};

TEST_F(SegmentedKill, NoKillEverLeavesAMarkClaimingAByteThatIsNotOnDisk) {
    const FileSpec file = add(portal::generated_file("kill", size, 21));
    const std::string content = portal::generated_content(size, 21);
    const fs::path target = output() / "kill";
    const fs::path part = output() / "kill.part";
    const std::vector<std::string> args = this->args({row(file)}, {"--checksum", "--connections", "4"});
    std::mt19937 random(12345);
    int resumed = 0;
    int finished = 0;
    for (int k = 0; k < kills; ++k) {
        SCOPED_TRACE("kill " + std::to_string(k));
        const std::uint64_t before = claimed_bytes(part);
        const auto written_before = written_at(part);
        Process run = install.start(args);
        if (k % 5 != 0) wait_for_data(run, part, written_before);  // one kill in five may come during start-up
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<>(150, 1200)(random)));
        // Every other time the worker goes down with the main process; else it is left to notice.
        const std::vector<pid_t> workers = live_descendants(run.pid());
        run.signal(SIGKILL);
        if (k % 2 == 0) {
            for (const pid_t worker : workers) ::kill(worker, SIGKILL);
        }
        run.wait();
        for (const pid_t worker : workers) {
            for (int i = 0; i < 200 && proc_stat(worker) && proc_stat(worker)->live(); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        if (fs::exists(target)) {
            ++finished;
            ASSERT_EQ(file_md5(target), portal::md5_of(file));
            fs::remove(target);
            continue;
        }
        const auto ranges = claimed(part);
        std::uint64_t held = 0;
        for (const auto& [first, end] : ranges) {
            ASSERT_LE(end, size);
            ASSERT_LE(end, fs::file_size(part));
            std::ifstream in(part, std::ios::binary);
            in.seekg(static_cast<std::streamoff>(first));
            std::string bytes(end - first, '\0');
            in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            ASSERT_TRUE(bytes == content.substr(first, end - first)) << "bytes " << first << "-" << end;
            held += end - first;
        }
        if (before > 0 && held > before) ++resumed;  // went on from what an earlier run kept
    }
    EXPECT_GT(resumed, 10) << "kills came too early to test resumes";

    const Result last = run({row(file)}, {"--checksum", "--connections", "4"});
    EXPECT_EQ(last.status, 0) << last.err;
    EXPECT_EQ(file_md5(target), portal::md5_of(file));
    EXPECT_FALSE(fs::exists(part));
    RecordProperty("finished_between_kills", finished);
    RecordProperty("resumed_between_kills", resumed);
}

}  // namespace
}  // namespace brenvik::e2e

#include "cli/pool/worker_pool.h"

#include "os/console.h"
#include "util/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace brenvik::cli {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Test row workers: the file name says what the row does; every row that starts appends
// "<uuid> <pid>" to <output_directory>/log with one write.
void log_row(const std::string& dir, const std::string& uuid) {
    const std::string line = uuid + " " + std::to_string(::getpid()) + "\n";
    const int fd = ::open((dir + "/log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
}

RowOutcome scripted_row(const RowJob& job) {
    const api::User& user = job.run->user;
    const std::string& uuid = job.uuid;
    const std::string& file_name = job.file_name;
    const std::string& output_directory = job.run->output_directory;
    log_row(output_directory, uuid);
    if (file_name == "fail") throw std::runtime_error("boom " + user.username.value_or(""));
    if (file_name == "crash") ::kill(::getpid(), SIGKILL);
    if (file_name == "say") brenvik::os::console::out("message from " + uuid);
    if (file_name == "skip") return {RowStatus::skipped, 7, "ab"};
    if (file_name == "mismatch") return {RowStatus::mismatch, 9, "cd", "checksum mismatch"};
    if (file_name == "spawn") {
        const pid_t child = ::fork();
        if (child == 0) {
            ::execl("/bin/sleep", "sleep", "60", nullptr);
            ::_exit(127);
        }
        log_row(output_directory, "grandchild " + std::to_string(child));
        ::waitpid(child, nullptr, 0);
    }
    return {};
}

// Waits until <dir>/log holds a line starting with `lead`; false after 10 s.
bool logged(const std::string& dir, const std::string& lead) {
    for (int i = 0; i < 500; ++i) {
        std::ifstream in(dir + "/log");
        for (std::string line; std::getline(in, line);)
            if (line.rfind(lead, 0) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Fails the main process's next poll: poll refuses more descriptors than RLIMIT_NOFILE allows.
RowOutcome poll_failing_row(const RowJob& job) {
    if (!logged(job.run->output_directory, "grandchild")) return {};
    rlimit one{};
    ::prlimit(::getppid(), RLIMIT_NOFILE, nullptr, &one);
    one.rlim_cur = 1;
    ::prlimit(::getppid(), RLIMIT_NOFILE, &one, nullptr);
    return {};
}

RowOutcome busy_or_poll_failing_row(const RowJob& job) {
    if (job.file_name == "fail poll") return poll_failing_row(job);
    return scripted_row(job);
}

struct Entry {
    std::string uuid;
    std::string pid;
};

class PoolTest : public ::testing::Test {
protected:
    std::string out() const { return util::testing::ConsoleCapture::text(console_.out); }
    std::string err() const { return util::testing::ConsoleCapture::text(console_.err); }

    std::vector<RowJob> jobs(const std::vector<std::string>& kinds) {
        auto settings = std::make_shared<RunSettings>();
        settings->user.username = "alice";
        settings->output_directory = dir_.string();
        const std::shared_ptr<const RunSettings> run = std::move(settings);
        std::vector<RowJob> result;
        for (std::size_t i = 0; i < kinds.size(); ++i)
            result.push_back(RowJob{"id" + std::to_string(i), kinds[i], "", "", run, {}});
        return result;
    }

    std::vector<Entry> log() const {
        std::vector<Entry> entries;
        std::ifstream in(dir_ / "log");
        for (Entry e; in >> e.uuid >> e.pid;) entries.push_back(e);
        return entries;
    }

    static bool no_children_left() {
        int status = 0;
        return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
    }

    const util::testing::ScratchDirectory scratch_{"pool"};
    const fs::path dir_ = scratch_.path();
    util::testing::ConsoleCapture console_;
};

TEST(BatchSize, IsRowsOverFourTimesWorkersRoundedUp) {
    EXPECT_EQ(batch_size(10, 2), 2u);
    EXPECT_EQ(batch_size(100, 2), 13u);
    EXPECT_EQ(batch_size(8, 2), 1u);
    EXPECT_EQ(batch_size(1, 8), 1u);
    EXPECT_EQ(batch_size(1000, 3), 84u);
}

TEST_F(PoolTest, RunsEveryRowOnceInBatchesOfConsecutiveRows) {
    const auto outcome = run_pool(jobs(std::vector<std::string>(10, "ok")), scripted_row, 2);
    EXPECT_EQ(outcome.failed, 0u);
    EXPECT_EQ(outcome.interrupted_by, 0);
    const auto entries = log();
    ASSERT_EQ(entries.size(), 10u);
    std::map<std::string, std::string> pid_of;
    std::set<std::string> pids;
    for (const auto& e : entries) {
        EXPECT_TRUE(pid_of.emplace(e.uuid, e.pid).second) << e.uuid << " ran twice";
        pids.insert(e.pid);
    }
    EXPECT_LE(pids.size(), 2u);
    EXPECT_NE(pids.count(std::to_string(::getpid())), 1u) << "rows must run in worker processes";
    // Batches of two: rows 2k and 2k+1 share a worker.
    for (int k = 0; k < 5; ++k)
        EXPECT_EQ(pid_of["id" + std::to_string(2 * k)], pid_of["id" + std::to_string(2 * k + 1)]);
    EXPECT_TRUE(no_children_left());
}

TEST_F(PoolTest, AFailedRowIsNamedAndTheRestOfItsBatchStillRuns) {
    auto rows = jobs({"fail", "ok", "ok", "fail", "ok", "ok", "ok", "ok", "ok", "ok"});
    const auto outcome = run_pool(rows, scripted_row, 2);
    EXPECT_EQ(outcome.failed, 2u);
    EXPECT_EQ(log().size(), 10u);
    EXPECT_THAT(err(), HasSubstr("fail (id0): boom alice\n"));
    EXPECT_THAT(err(), HasSubstr("fail (id3): boom alice\n"));
}

TEST_F(PoolTest, AWorkerThatDiesFailsItsRowAndIsReplaced) {
    // Batch size 3 with one worker: the crash in the middle of the first batch must not lose row 2.
    auto rows = jobs({"ok", "crash", "ok", "ok", "ok", "ok", "ok", "ok", "ok", "ok", "ok", "ok"});
    const auto outcome = run_pool(rows, scripted_row, 1);
    EXPECT_EQ(outcome.failed, 1u);
    EXPECT_THAT(err(), HasSubstr("crash (id1): worker process killed by signal 9"));
    std::set<std::string> ran;
    std::set<std::string> pids;
    for (const auto& e : log()) {
        ran.insert(e.uuid);
        pids.insert(e.pid);
    }
    EXPECT_EQ(ran.size(), 12u);
    EXPECT_EQ(pids.size(), 2u);
    EXPECT_TRUE(no_children_left());
}

// Each row's ending reaches the main process once, with the outcome the row worker handed back:
// a row's file is never told of with another row's end.
TEST_F(PoolTest, EveryRowEndsOnceWithItsStatusAKilledWorkersRowIncluded) {
    auto rows = jobs({"ok", "crash", "skip", "mismatch", "fail", "ok"});
    std::vector<std::pair<std::uint32_t, RowResult>> ended;
    run_pool(rows, scripted_row, 2, [&](std::uint32_t row, const RowResult& r) { ended.emplace_back(row, r); });
    std::sort(ended.begin(), ended.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    ASSERT_EQ(ended.size(), rows.size());
    const RowStatus expected[] = {RowStatus::fetched,  RowStatus::failed, RowStatus::skipped,
                                  RowStatus::mismatch, RowStatus::failed, RowStatus::fetched};
    for (std::uint32_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(ended[i].first, i);
        EXPECT_EQ(ended[i].second.status, expected[i]) << i;
        EXPECT_EQ(ended[i].second.attempts, 1u) << i;
    }
    EXPECT_EQ(ended[1].second.error, "worker process killed by signal 9 (Killed)");
    EXPECT_EQ(ended[2].second.bytes, 7u);
    EXPECT_EQ(ended[2].second.md5, "ab");
    EXPECT_EQ(ended[3].second.md5, "cd");
    EXPECT_EQ(ended[3].second.error, "checksum mismatch");
    EXPECT_EQ(ended[4].second.error, "boom alice");
    for (const std::uint32_t i : {1u, 4u, 5u}) {
        EXPECT_EQ(ended[i].second.bytes, std::nullopt) << i;
        EXPECT_EQ(ended[i].second.md5, "") << i;
    }
    EXPECT_THAT(err(), HasSubstr("mismatch (id3): checksum mismatch\n"));
}

TEST_F(PoolTest, WorkerMessagesReachTheConsoleWhole) {
    run_pool(jobs({"say", "say", "say", "say"}), scripted_row, 2);
    for (int i = 0; i < 4; ++i) EXPECT_THAT(out(), HasSubstr("message from id" + std::to_string(i) + "\n"));
}

TEST_F(PoolTest, TerminationStopsWorkersAndWhatTheyStarted) {
    std::thread killer([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        ::kill(::getpid(), SIGTERM);
    });
    const auto outcome = run_pool(jobs({"spawn", "spawn"}), scripted_row, 2);
    killer.join();
    EXPECT_EQ(outcome.interrupted_by, SIGTERM);
    EXPECT_TRUE(no_children_left());
    for (const auto& e : log()) {
        if (e.uuid != "grandchild") continue;
        // Reparented away from us; give init a moment to reap it.
        const std::string stat = "/proc/" + e.pid + "/stat";
        for (int i = 0; i < 100 && fs::exists(stat); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(fs::exists(stat)) << "tool process " << e.pid << " outlived the run";
    }
}

// The log's lines as "<uuid> <pid>" (a grandchild's line also names its worker: not read).
std::vector<Entry> log_lines(const fs::path& dir) {
    std::vector<Entry> entries;
    std::ifstream in(dir / "log");
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        Entry e;
        if (words >> e.uuid >> e.pid) entries.push_back(e);
    }
    return entries;
}

// The pids of the grandchildren that rows logged.
std::vector<std::string> grandchildren(const std::vector<Entry>& entries) {
    std::vector<std::string> pids;
    for (const auto& e : entries)
        if (e.uuid == "grandchild") pids.push_back(e.pid);
    return pids;
}

// True once the process has ended (a zombie that init has yet to reap counts), within 5 s.
bool gone(const std::string& pid) {
    for (int i = 0; i < 250; ++i) {
        std::ifstream stat("/proc/" + pid + "/stat");
        std::string line;
        if (!std::getline(stat, line)) return true;
        const auto close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// The pool owns its workers: when it ends by an error, every worker and what it started is
// killed and reaped on the way out, not left running.
TEST_F(PoolTest, APoolThatThrowsKillsAndReapsEveryWorker) {
#if defined(__SANITIZE_ADDRESS__)
    // UBSan checks an object's type through a pipe: with one descriptor allowed it sees none.
    GTEST_SKIP() << "a descriptor limit of one breaks the sanitizers' runtime";
#endif
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    std::string error;
    try {
        run_pool(jobs({"spawn", "fail poll"}), busy_or_poll_failing_row, 2);
    } catch (const std::system_error& e) {
        error = e.what();
    }
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_THAT(error, HasSubstr("poll"));
    EXPECT_TRUE(no_children_left());
    const auto started = grandchildren(log_lines(dir_));
    ASSERT_EQ(started.size(), 1u);
    EXPECT_TRUE(gone(started.front())) << "tool process " << started.front() << " outlived the pool";
}

// However the main process ends, even by SIGKILL, its workers and what they started end with it.
TEST_F(PoolTest, WorkersAndWhatTheyStartedEndWithTheMainProcess) {
    const pid_t main_process = ::fork();
    ASSERT_GE(main_process, 0);
    if (main_process == 0) {
        run_pool(jobs({"spawn", "spawn"}), scripted_row, 2);
        ::_exit(0);
    }
    for (int i = 0; i < 500 && grandchildren(log_lines(dir_)).size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::vector<Entry> entries = log_lines(dir_);
    ::kill(main_process, SIGKILL);
    ::waitpid(main_process, nullptr, 0);

    ASSERT_EQ(grandchildren(entries).size(), 2u);
    for (const auto& e : entries) EXPECT_TRUE(gone(e.pid)) << e.uuid << " " << e.pid << " outlived the main process";
}

}  // namespace
}  // namespace brenvik::cli

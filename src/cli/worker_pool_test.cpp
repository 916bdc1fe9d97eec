/*
 * Exercises batch_size and run_pool with fake row workers: scripted_row acts on each job's file
 * name and appends "<uuid> <pid>" to a shared log, so a test can read back which rows ran, in
 * which process and how often. PoolTest gives each test a scratch output directory and routes
 * console output into out_ and err_ through a sink that is set before each test and removed after
 * it. After a run, the tests check the pool's outcome, the log, the captured text and, through
 * no_children_left, that every worker was reaped.
 */
#include "cli/worker_pool.h"

#include "os/console.h"
#include "util/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <sys/wait.h>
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
    // O_APPEND with a single write lets lines from workers running at the same time each land
    // whole at the end of the file, so none overwrites another.
    const std::string line = uuid + " " + std::to_string(::getpid()) + "\n";
    const int fd = ::open((dir + "/log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
}

void scripted_row(const RowJob& job) {
    const api::User& user = job.run->user;
    const std::string& uuid = job.uuid;
    const std::string& file_name = job.file_name;
    const std::string& output_directory = job.run->output_directory;
    log_row(output_directory, uuid);
    if (file_name == "fail") throw std::runtime_error("boom " + user.username.value_or(""));
    // SIGKILL can't be caught, so the worker ends in the middle of its batch without reporting the
    // row. The crash test expects the pool to count the row as failed from the exit status alone.
    if (file_name == "crash") ::kill(::getpid(), SIGKILL);
    if (file_name == "say") brenvik::console::out("message from " + uuid);
    // Starts a 60-second sleep as a grandchild of the pool and logs it as "grandchild <pid>". The
    // termination test uses these lines to check that stopping the run also ends what the rows
    // started.
    if (file_name == "spawn") {
        const pid_t child = ::fork();
        if (child == 0) {
            ::execl("/bin/sleep", "sleep", "60", nullptr);
            ::_exit(127);
        }
        log_row(output_directory, "grandchild " + std::to_string(child));
        ::waitpid(child, nullptr, 0);
    }
}

struct Entry {
    std::string uuid;
    std::string pid;
};

class PoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each message goes to out_ or err_ with a newline added, so tests can look for whole
        // lines such as "fail (id0): boom alice\n".
        console::set_sink([this](console::Stream s, std::string_view m) {
            (s == console::Stream::err ? err_ : out_) += std::string(m) + "\n";
        });
    }
    void TearDown() override { console::set_sink(nullptr); }

    std::vector<RowJob> jobs(const std::vector<std::string>& kinds) {
        auto settings = std::make_shared<RunSettings>();
        settings->user.username = "alice";
        settings->output_directory = dir_.string();
        const std::shared_ptr<const RunSettings> run = std::move(settings);
        std::vector<RowJob> result;
        // All jobs share one RunSettings, whose username "alice" appears in the failure text of a
        // "fail" row. The uuids are "id0", "id1", ... in the order of `kinds`.
        for (std::size_t i = 0; i < kinds.size(); ++i) result.push_back(RowJob{"id" + std::to_string(i), kinds[i], "", "", run});
        return result;
    }

    std::vector<Entry> log() const {
        std::vector<Entry> entries;
        std::ifstream in(dir_ / "log");
        // Reading splits on whitespace, so a "grandchild <pid>" line parses as uuid "grandchild"
        // with the grandchild's pid.
        for (Entry e; in >> e.uuid >> e.pid;) entries.push_back(e);
        return entries;
    }

    static bool no_children_left() {
        int status = 0;
        // waitpid(-1, WNOHANG) fails with ECHILD only when this process has no children at all. A
        // running worker makes it return 0, and an exited but unreaped one makes it return that
        // child's pid.
        return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
    }

    const util::testing::ScratchDirectory scratch_{"pool"};
    const fs::path dir_ = scratch_.path();
    std::string out_;
    std::string err_;
};

// Rows over four times the workers, rounded up, and at least 1. For example, 100 rows on 2 workers
// give 100/8 = 12.5, so 13; 1000 on 3 give 1000/12 ≈ 83.3, so 84; 1 row on 8 workers gives 1.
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
    // The test process's own pid must not appear in the log at all.
    EXPECT_NE(pids.count(std::to_string(::getpid())), 1u) << "rows must run in worker processes";
    // Batches of two: rows 2k and 2k+1 share a worker.
    for (int k = 0; k < 5; ++k) EXPECT_EQ(pid_of["id" + std::to_string(2 * k)], pid_of["id" + std::to_string(2 * k + 1)]);
    EXPECT_TRUE(no_children_left());
}

TEST_F(PoolTest, AFailedRowIsNamedAndTheRestOfItsBatchStillRuns) {
    auto rows = jobs({"fail", "ok", "ok", "fail", "ok", "ok", "ok", "ok", "ok", "ok"});
    const auto outcome = run_pool(rows, scripted_row, 2);
    EXPECT_EQ(outcome.failed, 2u);
    EXPECT_EQ(log().size(), 10u);
    EXPECT_THAT(err_, HasSubstr("fail (id0): boom alice\n"));
    EXPECT_THAT(err_, HasSubstr("fail (id3): boom alice\n"));
}

TEST_F(PoolTest, AWorkerThatDiesFailsItsRowAndIsReplaced) {
    // Batch size 3 with one worker: the crash in the middle of the first batch must not lose row 2.
    auto rows = jobs({"ok", "crash", "ok", "ok", "ok", "ok", "ok", "ok", "ok", "ok", "ok", "ok"});
    // Two pids are expected: the worker killed at id1 and the one that replaced it, which must
    // also take up id2 from the broken batch.
    const auto outcome = run_pool(rows, scripted_row, 1);
    EXPECT_EQ(outcome.failed, 1u);
    EXPECT_THAT(err_, HasSubstr("crash (id1): worker process killed by signal 9"));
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

TEST_F(PoolTest, WorkerMessagesReachTheConsoleWhole) {
    run_pool(jobs({"say", "say", "say", "say"}), scripted_row, 2);
    for (int i = 0; i < 4; ++i) EXPECT_THAT(out_, HasSubstr("message from id" + std::to_string(i) + "\n"));
}

TEST_F(PoolTest, TerminationStopsWorkersAndWhatTheyStarted) {
    // SIGTERM reaches this test process after half a second, while both rows wait on their
    // sleeping grandchildren. run_pool is expected to return with interrupted_by set instead of
    // ending the test.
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
        // Waits up to 100 × 20 ms, that is two seconds, for the grandchild's /proc entry to
        // disappear.
        for (int i = 0; i < 100 && fs::exists(stat); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(fs::exists(stat)) << "tool process " << e.pid << " outlived the run";
    }
}

}  // namespace
}  // namespace brenvik::cli

// doc/examples/slurm-array.sbatch, the file in the repository, submitted to a real one-node Slurm as
// a user submits it: a 4-task array job of the real binary against the test portal, then the
// check as a job that depends on it. Each task fetches its shard and nothing else, the check finds
// every row done, and the same job submitted again fetches only the files deleted meanwhile; a row
// that fails makes the array job and the check fail, and is what the check leaves to do.
// A machine that cannot run the Slurm daemons fails this test, saying why.

#include "cli/manifest/manifest.h"
#include "site.h"
#include "slurm.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <thread>
#include <tuple>

namespace brenvik::e2e {
namespace {

using Cells = std::vector<std::string>;

const fs::path example = BRENVIK_SOURCE_DIR "/doc/examples/slurm-array.sbatch";
const fs::path sbatch_binary = "/usr/bin/sbatch";
constexpr int tasks = 4;
constexpr int files = 40;

// (status, identifier, position) of a results file's lines, sorted: lines come as rows end.
using Line = std::tuple<std::string, std::string, std::size_t>;

class SlurmArrayJob : public DrsRun {
protected:
    void SetUp() override {
        const std::string why = Slurm::unavailable();
        ASSERT_EQ(why, "") << "the Slurm test cannot run on this machine: " << why;
        slurm.emplace();
    }

    fs::path work(const std::string& name) const { return install.work_dir() / name; }

    std::vector<Row> portal_rows() {
        std::vector<Row> rows;
        for (int i = 1; i <= files; ++i) {
            const std::string id = "r" + std::to_string(i);
            // Sizes that differ, so that a file of another row is never taken for this one.
            rows.push_back(row(add(id, id + ".bin", "/set" + std::to_string(i % 3) + "/" + id + ".bin",
                                   std::string(static_cast<std::size_t>(100 * i), static_cast<char>('a' + i % 26)))));
        }
        return rows;
    }

    // What the job gets from the environment sbatch is run in: the programs on PATH, the data
    // directory naming the portal, the password, and the example's own variables.
    std::vector<std::string> job_environment() const {
        const char* path = std::getenv("PATH");
        return {"PATH=" + install.data_dir().string() + ":" + fs::path(BRENVIK_CHECK_PATH).parent_path().string() +
                    ":" + (path ? path : "/usr/bin:/bin"),
                "BRENVIK_DATA_DIR=" + install.data_dir().string(),
                "BRENVIK_PASSWORD=" + portal.user().password,
                "PORTAL_USER=" + portal.user().username,
                "MANIFEST=" + work("files.tsv").string(),
                "OUTPUT_DIRECTORY=" + output().string(),
                "RESULTS_DIRECTORY=" + work("results").string()};
    }

    // sbatch --wait --parsable `args` in the work directory: the job's status, and its id.
    std::pair<Result, std::string> sbatch(std::vector<std::string> args) const {
        args.insert(args.begin(), {"--wait", "--parsable"});
        const auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
        const Result r =
            slurm->command(sbatch_binary, args, RunOptions{install.work_dir(), std::max(left, 1s), job_environment()});
        const std::string id = r.out.substr(0, r.out.find_first_of(";\n"));
        return {r, id};
    }

    // The two commands the example gives, with the test's array: the check's status and what it
    // printed. The array job's status is that of its worst task.
    std::pair<Result, std::string> submit_both(int array_status = 0) const {
        const auto [array, job] = sbatch({"--array=0-" + std::to_string(tasks - 1), example.string()});
        EXPECT_EQ(array.status, array_status) << array.err << logs_of(job);
        const auto [check, check_job] = sbatch({"--dependency=afterany:" + job, example.string(), "check"});
        return {check, read_file(work("slurm-" + check_job + ".out"))};
    }

    // The output files of an array job's tasks, and the daemons' logs, for a failure message.
    std::string logs_of(const std::string& job) const {
        std::string all;
        for (int t = 0; t < tasks; ++t) {
            const fs::path out = work("slurm-" + job + "_" + std::to_string(t) + ".out");
            if (fs::exists(out)) all += "\n---- " + out.filename().string() + "\n" + read_file(out);
        }
        return all + "\n" + slurm->logs();
    }

    std::vector<Line> results_of(int task) const {
        const cli::Manifest read =
            cli::read_manifest((work("results") / ("results-" + std::to_string(task) + ".tsv")).string());
        EXPECT_EQ(read.columns.back(), "position");
        std::vector<Line> found;
        for (const Cells& line : read.rows) found.emplace_back(line[0], line[1], std::stoul(line.back()));
        std::sort(found.begin(), found.end());
        return found;
    }

    // Task t (of --array=0-3) runs shard t+1/4: the rows at positions t+1, t+5, ..., each with the
    // status `status_of` gives it, sorted as results_of() sorts.
    std::vector<Line> shard_of(int task, const std::vector<Row>& rows,
                               const std::function<std::string(const Row&)>& status_of) const {
        std::vector<Line> expected;
        for (std::size_t position = static_cast<std::size_t>(task) + 1; position <= rows.size(); position += tasks) {
            const Row& r = rows[position - 1];
            expected.emplace_back(status_of(r), r[0], position);
        }
        std::sort(expected.begin(), expected.end());
        return expected;
    }

    // The whole test, the cluster's start included, ends by then: every sbatch --wait is given
    // what is left of it.
    const std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + 170s;
    std::optional<Slurm> slurm;
};

TEST_F(SlurmArrayJob, TheExampleFetchesEveryShardInItsTaskAndASecondRunOnlyWhatIsMissing) {
    const std::vector<Row> rows = portal_rows();
    manifest_of(rows, "files.tsv");

    const auto [first, first_summary] = submit_both();
    EXPECT_EQ(first.status, 0) << first_summary << first.err;
    EXPECT_TRUE(contains(first_summary, "40 rows, 4 results files\nfetched: 40\n")) << first_summary;
    EXPECT_TRUE(contains(first_summary, "\nall 40 rows done\n")) << first_summary;
    EXPECT_EQ(read_file(work("results/left.tsv")), tsv({drs_header}));
    for (int t = 0; t < tasks; ++t) {
        SCOPED_TRACE("task " + std::to_string(t));
        EXPECT_EQ(results_of(t), shard_of(t, rows, [](const Row&) { return "fetched"; }));
    }
    for (const Row& r : rows) {
        EXPECT_EQ(downloads(r[0]).size(), 1u) << r[0];
    }

    // Two files gone, of two shards: the same job again fetches those two and skips the rest.
    const std::set<std::string> gone{rows[6][0], rows[29][0]};
    for (const Row& r : rows) {
        if (gone.count(r[0]) != 0) fs::remove(local(r[2]));
    }
    portal.clear_requests();
    const auto [second, second_summary] = submit_both();
    EXPECT_EQ(second.status, 0) << second_summary << second.err;
    EXPECT_TRUE(contains(second_summary, "40 rows, 4 results files\nfetched: 2\n")) << second_summary;
    EXPECT_TRUE(contains(second_summary, "\nskipped: 38\n")) << second_summary;
    EXPECT_TRUE(contains(second_summary, "\nall 40 rows done\n")) << second_summary;
    for (int t = 0; t < tasks; ++t) {
        SCOPED_TRACE("second run, task " + std::to_string(t));
        EXPECT_EQ(results_of(t),
                  shard_of(t, rows, [&](const Row& r) { return gone.count(r[0]) != 0 ? "fetched" : "skipped"; }));
    }
    for (const Row& r : rows) {
        EXPECT_EQ(downloads(r[0]).size(), gone.count(r[0])) << r[0];
        EXPECT_EQ(file_md5(local(r[2])), r[3]) << r[0];
    }

    // A row the portal now refuses fails its task, and so the array job; the check's job ends with
    // status 1 and leaves that row alone to do.
    const Row& refused = rows[12];
    portal.add_fault(Fault::reply(Route::drs_object, 404, "{}").for_id(refused[0]));
    const auto [third, third_summary] = submit_both(1);
    EXPECT_EQ(third.status, 1) << third_summary << third.err;
    EXPECT_TRUE(contains(third_summary, "\nfailed: 1\n  row 13: r13.bin (r13)\n")) << third_summary;
    EXPECT_TRUE(contains(third_summary, "\n1 of 40 rows not done\n")) << third_summary;
    EXPECT_EQ(read_file(work("results/left.tsv")), tsv({drs_header, refused}));

    // The password went to the jobs in their environment only: no output of theirs shows it.
    for (const auto& entry : fs::directory_iterator(install.work_dir())) {
        if (entry.path().extension() == ".out") {
            EXPECT_FALSE(contains(read_file(entry.path()), portal.user().password)) << entry.path();
        }
    }
}

// The cluster going while a job runs, as when a test fails half-way, leaves no daemon, no job step
// and no process of the job behind, not even a zombie.
TEST(SlurmCluster, AJobStillRunningWhenTheClusterGoesLeavesNoProcessBehind) {
    const std::string why = Slurm::unavailable();
    ASSERT_EQ(why, "") << "the Slurm test cannot run on this machine: " << why;
    const portal::TempDir work("brenvik-slurm-job-");
    const auto sleeping = [] {
        for (const pid_t pid : live_descendants(::getpid())) {
            std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
            std::string name;
            if (std::getline(comm, name) && name == "sleep") return true;
        }
        return false;
    };
    {
        const Slurm slurm;
        const Result submitted =
            slurm.command(sbatch_binary, {"--parsable", "--wrap", "exec sleep 300"}, RunOptions{work.path(), 30s, {}});
        ASSERT_EQ(submitted.status, 0) << submitted.err;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!sleeping() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
        ASSERT_TRUE(sleeping()) << "the job never ran\n" << slurm.logs();
    }
    EXPECT_EQ(live_descendants(::getpid()), std::vector<pid_t>{});
    for (const ProcStat& p : all_processes()) EXPECT_NE(p.ppid, ::getpid()) << "a zombie, pid " << p.pid;
}

}  // namespace
}  // namespace brenvik::e2e

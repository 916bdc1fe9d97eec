// --shard auto in the tasks of an array job: each task takes the shard its scheduler's variables
// make, exactly the rows --shard K/N takes, and variables that make none stop the run before any
// request. The tasks are the real binary, run side by side as a scheduler runs them, each with
// its own environment.

#include "cli/manifest/manifest.h"
#include "site.h"

#include <algorithm>
#include <utility>

namespace brenvik::e2e {
namespace {

using Cells = std::vector<std::string>;

// Every variable --shard auto reads, set empty (which it takes as unset), so that a test run
// inside a real array job does not see that job's.
const std::vector<std::string> no_array_job{
    "SLURM_ARRAY_TASK_ID=",   "SLURM_ARRAY_TASK_MIN=", "SLURM_ARRAY_TASK_MAX=",  "SLURM_ARRAY_TASK_STEP=",
    "SLURM_ARRAY_TASK_COUNT=", "SGE_TASK_ID=",          "SGE_TASK_FIRST=",        "SGE_TASK_LAST=",
    "SGE_TASK_STEPSIZE=",     "JOB_COMPLETION_INDEX="};

std::vector<std::string> task_environment(const std::vector<std::string>& variables) {
    std::vector<std::string> env = no_array_job;
    env.insert(env.end(), variables.begin(), variables.end());
    return env;
}

// A scheduler's array, as the variables of each of its tasks.
struct Array {
    const char* title;
    std::vector<long> tasks;
    std::vector<std::string> (*variables)(long task);
};

std::vector<std::string> slurm_0_to_3(long task) {
    return {"SLURM_ARRAY_TASK_ID=" + std::to_string(task), "SLURM_ARRAY_TASK_MIN=0", "SLURM_ARRAY_TASK_MAX=3",
            "SLURM_ARRAY_TASK_STEP=1", "SLURM_ARRAY_TASK_COUNT=4"};
}
std::vector<std::string> sge_1_to_7_by_2(long task) {
    return {"SGE_TASK_ID=" + std::to_string(task), "SGE_TASK_FIRST=1", "SGE_TASK_LAST=7", "SGE_TASK_STEPSIZE=2"};
}

class ArrayJob : public DrsRun {
protected:
    fs::path work(const std::string& name) const { return install.work_dir() / name; }

    std::vector<Row> portal_rows(int count) {
        std::vector<Row> rows;
        for (int i = 1; i <= count; ++i) {
            const std::string id = "r" + std::to_string(i);
            rows.push_back(row(add(id, id + ".txt", "/s/" + id + ".txt", "row " + std::to_string(i))));
        }
        return rows;
    }

    // (identifier, position) of every line of a results file, in the file's order, each "fetched".
    std::vector<std::pair<std::string, std::string>> fetched(const std::string& name) const {
        const cli::Manifest read = cli::read_manifest(work(name).string());
        EXPECT_EQ(read.columns.back(), "position");
        std::vector<std::pair<std::string, std::string>> found;
        for (const Cells& line : read.rows) {
            EXPECT_EQ(line[0], "fetched") << line[1];
            found.emplace_back(line[1], line.back());
        }
        std::sort(found.begin(), found.end());
        return found;
    }

    std::size_t downloads_of(const std::string& id) const { return downloads(id).size(); }
};

// Four tasks side by side under each scheduler's variables: task K fetches the rows of --shard
// K/4, the same lines as a run with it gives, and over the tasks every row is fetched once.
TEST_F(ArrayJob, EachTaskFetchesTheRowsOfItsShard) {
    const std::vector<Row> rows = portal_rows(10);
    const fs::path manifest = manifest_of(rows, "files.tsv");
    const Array arrays[] = {{"Slurm --array=0-3", {0, 1, 2, 3}, slurm_0_to_3},
                            {"SGE -t 1-7:2", {1, 3, 5, 7}, sge_1_to_7_by_2}};
    for (const Array& array : arrays) {
        SCOPED_TRACE(array.title);
        fs::remove_all(output());
        portal.clear_requests();
        std::vector<Process> tasks;
        for (std::size_t k = 1; k <= 4; ++k) {
            const std::vector<std::string> extra{"--shard", "auto", "--results", "auto-" + std::to_string(k) + ".tsv",
                                                 "--processes", "1"};
            tasks.push_back(install.start(Site::args(manifest, extra, "out"),
                                          RunOptions{{}, 90s, task_environment(array.variables(array.tasks[k - 1]))}));
        }
        for (Process& task : tasks) {
            const Result r = task.wait(90s);
            EXPECT_EQ(r.status, 0) << r.err;
        }
        for (const Row& r : rows) EXPECT_EQ(downloads_of(r[0]), 1u) << r[0];

        for (std::size_t k = 1; k <= 4; ++k) {
            SCOPED_TRACE("task " + std::to_string(k));
            std::vector<std::pair<std::string, std::string>> expected;
            for (std::size_t position = k; position <= rows.size(); position += 4) {
                expected.emplace_back(rows[position - 1][0], std::to_string(position));
            }
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(fetched("auto-" + std::to_string(k) + ".tsv"), expected);

            const std::string shard = std::to_string(k) + "/4";
            const Result given = Site::run(manifest, {"--shard", shard, "--results", "given.tsv", "--processes", "1"},
                                           "given-out", 90s);
            EXPECT_EQ(given.status, 0) << given.err;
            EXPECT_EQ(fetched("given.tsv"), expected) << "--shard " << shard;
        }
    }
}

// Variables that make no shard, and no array job at all, are a command-line error before the
// login, and the last run's results file stays as it was.
TEST_F(ArrayJob, VariablesThatMakeNoShardStopTheRunBeforeAnyRequest) {
    const std::vector<Row> rows = portal_rows(2);
    const struct {
        const char* title;
        std::vector<std::string> variables;
        const char* error;  // after "brenvik-cli: error: argument --shard: 'auto' "
    } cases[] = {
        // Empty (as task_environment sets them), the variables are shown as they are.
        {"no array job", {}, "needs a task of a Slurm or SGE array job, and this is none "
                             "(SLURM_ARRAY_TASK_ID='', SGE_TASK_ID='')"},
        {"an SGE job that is no array", {"SGE_TASK_ID=undefined", "SGE_TASK_FIRST=undefined",
                                         "SGE_TASK_LAST=undefined", "SGE_TASK_STEPSIZE=undefined"},
         "needs a task of a Slurm or SGE array job, and this is none (SLURM_ARRAY_TASK_ID='', "
         "SGE_TASK_ID='undefined')"},
        {"a task outside its range", slurm_0_to_3(4), "takes no shard from the array job: task 4 is outside 0 to 3"},
        {"a task off its step", sge_1_to_7_by_2(4),
         "takes no shard from the array job: task 4 is not on the steps of 1 to 7 by 2"},
        {"not a number", {"SLURM_ARRAY_TASK_ID=one", "SLURM_ARRAY_TASK_MIN=0", "SLURM_ARRAY_TASK_MAX=3"},
         "takes no shard from the array job: SLURM_ARRAY_TASK_ID is not a whole number, 0 or more"},
        {"a part of the set", {"SLURM_ARRAY_TASK_ID=1"},
         "takes no shard from the array job: SLURM_ARRAY_TASK_MIN is unset"},
    };
    const std::string last = "status\tidentifier\nfetched\tr1\n";
    install.write_file(work("results.tsv"), last);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        const Result r = install.run(DrsRun::args(rows, {"--shard", "auto", "--results", "results.tsv"}),
                                     RunOptions{{}, 60s, task_environment(c.variables)});
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(contains(r.err, std::string("brenvik-cli: error: argument --shard: 'auto' ") + c.error));
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(read_file(work("results.tsv")), last);
    }
    EXPECT_EQ(portal.count(), 0u);
}

// The README's rerun recipe with --shard auto: each task's failed manifest is rerun as the
// manifest by the same task (the same variables), with itself as its failed manifest, and does
// exactly what its first run left; every row is fetched once over all the runs.
TEST_F(ArrayJob, TheRerunRecipeWorksWithAuto) {
    const std::vector<Row> rows = portal_rows(9);
    for (const char* id : {"r1", "r4", "r2", "r9"}) {
        portal.add_fault(Fault::reply(Route::drs_object, 500, R"({"msg":"busy"})").for_id(id).limit(1));
    }
    const fs::path manifest = manifest_of(rows, "files.tsv");
    // --array=1-3: tasks 1, 2 and 3 are shards 1/3 to 3/3; rows 1 and 4 of shard 1, 2 of shard 2, 9 of 3 fail.
    const auto variables = [](int k) {
        return task_environment({"SLURM_ARRAY_TASK_ID=" + std::to_string(k), "SLURM_ARRAY_TASK_MIN=1",
                                 "SLURM_ARRAY_TASK_MAX=3", "SLURM_ARRAY_TASK_STEP=1"});
    };
    const auto left = [&](int k) { return work("left-" + std::to_string(k) + ".tsv"); };
    const auto options = [&](int k) {
        return std::vector<std::string>{"--shard", "auto", "--checksum", "--skip_existing", "--processes", "1",
                                        "--failed_manifest", left(k).string()};
    };
    const std::size_t left_first[] = {2, 1, 1};
    for (int k = 1; k <= 3; ++k) {
        SCOPED_TRACE("task " + std::to_string(k));
        const Result first = install.run(Site::args(manifest, options(k), "out"), RunOptions{{}, 90s, variables(k)});
        EXPECT_EQ(first.status, 1) << first.err;
        const cli::Manifest still = cli::read_manifest(left(k).string());
        ASSERT_EQ(still.rows.size(), left_first[k - 1]);
        for (std::size_t i = 0; i < still.rows.size(); ++i) {
            EXPECT_EQ(still.cell(i, still.column("BRENVIK_SHARD")), std::to_string(k) + "/3");
        }
    }
    for (int k = 1; k <= 3; ++k) {
        SCOPED_TRACE("rerun of task " + std::to_string(k));
        const Result again = install.run(Site::args(left(k), options(k), "out"), RunOptions{{}, 90s, variables(k)});
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(occurrences(again.out, "File Name: "), left_first[k - 1]);
        EXPECT_TRUE(cli::read_manifest(left(k).string()).rows.empty());
    }
    for (const Row& r : rows) {
        EXPECT_EQ(downloads_of(r[0]), 1u) << r[0];
        EXPECT_EQ(read_file(local(r[2])), "row " + r[0].substr(1)) << r[0];
    }
}

}  // namespace
}  // namespace brenvik::e2e

/*
 * Drives array_job_shard with fake environments held in maps and compares its outcome, a shard as
 * text or an error message, against a table. Helpers build a consistent set of Slurm or SGE
 * variables for a range, and with and without edit it, so each case changes only the variable it
 * tests. shard_of turns both outcomes into one string, so success and failure tables share one
 * comparison. Hints are checked apart from messages, because shard_of keeps only what().
 */
#include "cli/manifest/array_job.h"

#include "cli/usage_error.h"
#include "util/test_support.h"

#include <gtest/gtest.h>

#include <map>

namespace brenvik::cli {
namespace {

using Environment = std::map<std::string, std::string>;

// The map is captured by copy, so the returned function stays valid after the caller's map is
// gone.
Variables from(const Environment& environment) {
    return [environment](const std::string& name) -> std::optional<std::string> {
        const auto found = environment.find(name);
        if (found == environment.end()) return std::nullopt;
        return found->second;
    };
}

// The count is derived the way the code under test derives it, so a plain call is always
// consistent: 1 to 15 by 2 sets a count of 8. Cases that need a wrong or missing count override
// it.
Environment slurm(long id, long min, long max, long step) {
    return {{"SLURM_ARRAY_TASK_ID", std::to_string(id)},
            {"SLURM_ARRAY_TASK_MIN", std::to_string(min)},
            {"SLURM_ARRAY_TASK_MAX", std::to_string(max)},
            {"SLURM_ARRAY_TASK_STEP", std::to_string(step)},
            {"SLURM_ARRAY_TASK_COUNT", std::to_string((max - min) / step + 1)}};
}

// Sets no count, as SGE sets none.
Environment sge(long id, long first, long last, long step) {
    return {{"SGE_TASK_ID", std::to_string(id)},
            {"SGE_TASK_FIRST", std::to_string(first)},
            {"SGE_TASK_LAST", std::to_string(last)},
            {"SGE_TASK_STEPSIZE", std::to_string(step)}};
}

// `environment` with `changes` over it; an empty name takes the variable out.
Environment with(Environment environment, const Environment& changes) {
    // Same-named entries are replaced. An empty value stays in the map as empty text, which the
    // code under test reads as unset, while without removes the name altogether.
    for (const auto& [name, value] : changes) environment[name] = value;
    return environment;
}
Environment without(Environment environment, const std::string& name) {
    environment.erase(name);
    return environment;
}

// Failures become "error: " plus the message, so one EXPECT_EQ covers both outcomes.
std::string shard_of(const Environment& environment) {
    try {
        return shard_text(array_job_shard(from(environment)));
    } catch (const UsageError& e) {
        return std::string("error: ") + e.what();
    }
}

// --array=0-7, 1-8 and 1-15:2, under either scheduler: every task a shard of 8, in order.
TEST(ArrayJob, EachTaskOfARangeIsItsShard) {
    // Each array holds 8 tasks: 0-7, 1-8, and 1, 3, ... 15 for 1-15:2.
    const struct {
        long first, last, step;
    } arrays[] = {{0, 7, 1}, {1, 8, 1}, {1, 15, 2}};
    for (const auto& a : arrays) {
        std::size_t k = 1;
        for (long id = a.first; id <= a.last; id += a.step, ++k) {
            const std::string expected = std::to_string(k) + "/8";
            EXPECT_EQ(shard_of(slurm(id, a.first, a.last, a.step)), expected) << "Slurm task " << id;
            EXPECT_EQ(shard_of(sge(id, a.first, a.last, a.step)), expected) << "SGE task " << id;
        }
        // k ends at 9 only if the loop visited exactly 8 ids, so a wrong range in the table cannot
        // pass unnoticed.
        EXPECT_EQ(k, 9u);
    }
}

TEST(ArrayJob, VariablesThatMakeAShard) {
    // Worked examples: 5 in 3 to 9 with no step is the third of 7 tasks; 3 to 3 by 10 is one task,
    // since 0 % 10 is 0; 4000000002 in 4000000000 to 4000000004 by 2 is (2/2)+1 = 2 of 3, beyond
    // 32 bits; 0 to 999999 passes the shard limit, which the failing case of 0 to 1000000 then
    // puts at 1000000 tasks.
    const struct {
        const char* title;
        Environment environment;
        const char* shard;
    } cases[] = {
        {"Slurm without a step or a count", without(without(slurm(5, 3, 9, 1), "SLURM_ARRAY_TASK_STEP"),
                                                   "SLURM_ARRAY_TASK_COUNT"),
         "3/7"},
        {"SGE without a step", without(sge(4, 2, 4, 1), "SGE_TASK_STEPSIZE"), "3/3"},
        {"an array of one task", slurm(7, 7, 7, 1), "1/1"},
        {"a step beyond the range", slurm(3, 3, 3, 10), "1/1"},
        {"Slurm over SGE", with(slurm(2, 1, 4, 1), sge(1, 1, 2, 1)), "2/4"},
        {"empty Slurm variables, as an export of nothing leaves them",
         with(sge(2, 1, 2, 1), {{"SLURM_ARRAY_TASK_ID", ""}, {"SLURM_ARRAY_TASK_MIN", ""}}), "2/2"},
        {"a Kubernetes index beside Slurm's", with(slurm(1, 1, 2, 1), {{"JOB_COMPLETION_INDEX", "1"}}), "1/2"},
        {"the most shards", slurm(999999, 0, 999999, 1), "1000000/1000000"},
        {"big task numbers", slurm(4000000002, 4000000000, 4000000004, 2), "2/3"},
    };
    // Empty Slurm variables count as unset, so SGE decides there; a Kubernetes index beside a set
    // Slurm id is ignored.
    for (const auto& c : cases) EXPECT_EQ(shard_of(c.environment), c.shard) << c.title;
}

TEST(ArrayJob, VariablesThatMakeNoShardAreUsageErrorsNamingThem) {
    // The prefix every fault shares: shard_of's "error: " followed by Task::fail's opening words.
    const std::string bad = "error: argument --shard: 'auto' takes no shard from the array job: ";
    // The end of the message for slurm(id, 1, 8, 1), in read order after the task id's own value.
    const std::string slurm_1_to_8 = "SLURM_ARRAY_TASK_MIN='1', SLURM_ARRAY_TASK_MAX='8', "
                                     "SLURM_ARRAY_TASK_STEP='1', SLURM_ARRAY_TASK_COUNT='8')";
    // The order of checks shows in these cases. A MAX of 9223372036854775807 with a count of 2
    // fails on the shard limit, because the quotient is tested before the count. In 1 to 16 by 2,
    // task 3 is on the steps, but 15 % 2 is 1, so the last task is off them. A step of 0 is turned
    // away by the number reader before anything is divided. A set but faulty Slurm id is not
    // rescued by a sound SGE set.
    const struct {
        const char* title;
        Environment environment;
        std::string error;
    } cases[] = {
        {"not a number", with(slurm(1, 1, 8, 1), {{"SLURM_ARRAY_TASK_ID", "x"}}),
         bad + "SLURM_ARRAY_TASK_ID is not a whole number, 0 or more (SLURM_ARRAY_TASK_ID='x', " + slurm_1_to_8},
        {"a sign", with(slurm(1, 1, 8, 1), {{"SLURM_ARRAY_TASK_ID", "-1"}}),
         bad + "SLURM_ARRAY_TASK_ID is not a whole number, 0 or more (SLURM_ARRAY_TASK_ID='-1', " + slurm_1_to_8},
        {"a space", with(slurm(1, 1, 8, 1), {{"SLURM_ARRAY_TASK_ID", "1 "}}),
         bad + "SLURM_ARRAY_TASK_ID is not a whole number, 0 or more (SLURM_ARRAY_TASK_ID='1 ', " + slurm_1_to_8},
        {"too big a number", with(slurm(1, 1, 8, 1), {{"SLURM_ARRAY_TASK_ID", "99999999999999999999"}}),
         bad + "SLURM_ARRAY_TASK_ID is not a whole number, 0 or more (SLURM_ARRAY_TASK_ID='99999999999999999999', " +
             slurm_1_to_8},
        {"a task above its range", slurm(9, 1, 8, 1),
         bad + "task 9 is outside 1 to 8 (SLURM_ARRAY_TASK_ID='9', " + slurm_1_to_8},
        {"a task below its range", slurm(0, 1, 8, 1),
         bad + "task 0 is outside 1 to 8 (SLURM_ARRAY_TASK_ID='0', " + slurm_1_to_8},
        {"a task off its step", slurm(4, 1, 15, 2),
         bad + "task 4 is not on the steps of 1 to 15 by 2 (SLURM_ARRAY_TASK_ID='4', SLURM_ARRAY_TASK_MIN='1', "
               "SLURM_ARRAY_TASK_MAX='15', SLURM_ARRAY_TASK_STEP='2', SLURM_ARRAY_TASK_COUNT='8')"},
        {"a last task off the step", sge(3, 1, 16, 2),
         bad + "the last task 16 is not on the steps of 1 to 16 by 2 (SGE_TASK_ID='3', SGE_TASK_FIRST='1', "
               "SGE_TASK_LAST='16', SGE_TASK_STEPSIZE='2')"},
        {"a step of 0", with(sge(1, 1, 8, 1), {{"SGE_TASK_STEPSIZE", "0"}}),
         bad + "SGE_TASK_STEPSIZE is not a whole number above 0 (SGE_TASK_ID='1', SGE_TASK_FIRST='1', "
               "SGE_TASK_LAST='8', SGE_TASK_STEPSIZE='0')"},
        {"the first task above the last", sge(5, 6, 4, 1),
         bad + "SGE_TASK_FIRST is above SGE_TASK_LAST (SGE_TASK_ID='5', SGE_TASK_FIRST='6', SGE_TASK_LAST='4', "
               "SGE_TASK_STEPSIZE='1')"},
        {"Slurm without its range", without(slurm(1, 1, 8, 1), "SLURM_ARRAY_TASK_MIN"),
         bad + "SLURM_ARRAY_TASK_MIN is unset (SLURM_ARRAY_TASK_ID='1', SLURM_ARRAY_TASK_MIN unset, "
               "SLURM_ARRAY_TASK_MAX='8', SLURM_ARRAY_TASK_STEP='1', SLURM_ARRAY_TASK_COUNT='8')"},
        {"Slurm with its range empty", with(slurm(1, 1, 8, 1), {{"SLURM_ARRAY_TASK_MAX", ""}}),
         bad + "SLURM_ARRAY_TASK_MAX is unset (SLURM_ARRAY_TASK_ID='1', SLURM_ARRAY_TASK_MIN='1', "
               "SLURM_ARRAY_TASK_MAX='', SLURM_ARRAY_TASK_STEP='1', SLURM_ARRAY_TASK_COUNT='8')"},
        {"SGE with its range undefined", with(sge(2, 1, 8, 1), {{"SGE_TASK_LAST", "undefined"}}),
         bad + "SGE_TASK_LAST is unset (SGE_TASK_ID='2', SGE_TASK_FIRST='1', SGE_TASK_LAST='undefined', "
               "SGE_TASK_STEPSIZE='1')"},
        {"a list that is no one range", with(slurm(7, 1, 7, 1), {{"SLURM_ARRAY_TASK_COUNT", "3"}}),
         bad + "1 to 7 by 1 makes 7 tasks, not SLURM_ARRAY_TASK_COUNT: the array is no one range with one step "
               "(SLURM_ARRAY_TASK_ID='7', SLURM_ARRAY_TASK_MIN='1', SLURM_ARRAY_TASK_MAX='7', "
               "SLURM_ARRAY_TASK_STEP='1', SLURM_ARRAY_TASK_COUNT='3')"},
        {"a count that is no number", with(slurm(1, 1, 8, 1), {{"SLURM_ARRAY_TASK_COUNT", "eight"}}),
         bad + "SLURM_ARRAY_TASK_COUNT is not a whole number, 0 or more (SLURM_ARRAY_TASK_ID='1', "
               "SLURM_ARRAY_TASK_MIN='1', SLURM_ARRAY_TASK_MAX='8', SLURM_ARRAY_TASK_STEP='1', "
               "SLURM_ARRAY_TASK_COUNT='eight')"},
        {"more tasks than shards", without(slurm(0, 0, 1000000, 1), "SLURM_ARRAY_TASK_COUNT"),
         bad + "0 to 1000000 by 1 makes more than 1000000 tasks (SLURM_ARRAY_TASK_ID='0', SLURM_ARRAY_TASK_MIN='0', "
               "SLURM_ARRAY_TASK_MAX='1000000', SLURM_ARRAY_TASK_STEP='1', SLURM_ARRAY_TASK_COUNT unset)"},
        {"the greatest range there is", with(slurm(0, 0, 1, 1), {{"SLURM_ARRAY_TASK_MAX", "9223372036854775807"}}),
         bad + "0 to 9223372036854775807 by 1 makes more than 1000000 tasks (SLURM_ARRAY_TASK_ID='0', "
               "SLURM_ARRAY_TASK_MIN='0', SLURM_ARRAY_TASK_MAX='9223372036854775807', SLURM_ARRAY_TASK_STEP='1', "
               "SLURM_ARRAY_TASK_COUNT='2')"},
        {"Slurm's faults are not mended by SGE's variables", with(slurm(9, 1, 8, 1), sge(1, 1, 8, 1)),
         bad + "task 9 is outside 1 to 8 (SLURM_ARRAY_TASK_ID='9', " + slurm_1_to_8},
    };
    // The title is streamed with each mismatch, so the failing row can be found.
    for (const auto& c : cases) EXPECT_EQ(shard_of(c.environment), c.error) << c.title;
}

// Outside an array job: the task ids read are named, and the hint says what to give instead.
TEST(ArrayJob, OutsideAnArrayJobTheErrorNamesTheTaskIdsAndHintsAtKOfN) {
    // The opening words of no_array_job's message.
    const std::string none = "error: argument --shard: 'auto' needs a task of a Slurm or SGE array job, and this is none (";
    // SGE's "undefined" id is unset but is listed with its raw value, and a Slurm range without
    // its task id is no array task.
    const struct {
        const char* title;
        Environment environment;
        std::string error;
        std::string hint;
    } cases[] = {
        {"nothing set", {}, none + "SLURM_ARRAY_TASK_ID unset, SGE_TASK_ID unset)",
         "outside an array job, give --shard K/N"},
        {"an SGE job that is no array",
         {{"SGE_TASK_ID", "undefined"}, {"SGE_TASK_FIRST", "undefined"}, {"SGE_TASK_LAST", "undefined"},
          {"SGE_TASK_STEPSIZE", "undefined"}},
         none + "SLURM_ARRAY_TASK_ID unset, SGE_TASK_ID='undefined')", "outside an array job, give --shard K/N"},
        {"a Slurm range without its task",
         without(slurm(1, 1, 8, 1), "SLURM_ARRAY_TASK_ID"), none + "SLURM_ARRAY_TASK_ID unset, SGE_TASK_ID unset)",
         "outside an array job, give --shard K/N"},
        {"a Kubernetes Indexed Job", {{"JOB_COMPLETION_INDEX", "3"}},
         none + "SLURM_ARRAY_TASK_ID unset, SGE_TASK_ID unset)",
         "a Kubernetes Indexed Job (JOB_COMPLETION_INDEX='3') tells no count of shards: give --shard "
         "\"$((JOB_COMPLETION_INDEX + 1))/N\", N the Job's completions"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        EXPECT_EQ(shard_of(c.environment), c.error);
        // The hint is read from a second call, since shard_of keeps only the message; if nothing
        // throws, the check above has already failed.
        try {
            (void)array_job_shard(from(c.environment));
        } catch (const UsageError& e) {
            EXPECT_EQ(e.hint(), c.hint);
        }
    }
}

// A value that would garble the terminal is shown as messages show outside values, cut.
TEST(ArrayJob, AHugeValueIsCutInTheMessage) {
    // 5000 sevens is too long to read as a number, so the message quotes the whole value, which
    // must come out cut.
    const std::string error = shard_of(with(slurm(1, 1, 8, 1), {{"SLURM_ARRAY_TASK_ID", std::string(5000, '7')}}));
    // The cut marker names the full length of the value.
    EXPECT_NE(error.find("... (5000 bytes)"), std::string::npos) << error;
    // The whole message stays under 1000 bytes, however long the value.
    EXPECT_LT(error.size(), 1000u);
}

}  // namespace
}  // namespace brenvik::cli

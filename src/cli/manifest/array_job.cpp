/*
 * Works out which shard this task of a Slurm or SGE array job takes, from the scheduler's
 * variables read through a Variables function. array_job_shard tries Slurm, then SGE. For each, a
 * Task reads that scheduler's variables once into a list, and the first scheduler whose task id is
 * set computes the shard, checking range, step and count. Every fault throws UsageError through
 * Task::fail, which lists each variable read with its value. With neither task id set,
 * no_array_job throws instead, with a hint.
 */
#include "cli/manifest/array_job.h"

#include "cli/usage_error.h"
#include "config/number.h"
#include "os/console.h"

#include <cstdlib>
#include <string_view>
#include <vector>

namespace brenvik::cli {

namespace {

// The variables a scheduler sets in each task of an array job.
struct Scheduler {
    const char* id;
    const char* first;
    const char* last;
    const char* step;
    const char* count;    // none: the scheduler sets no count of tasks
    const char* outside;  // the id's value outside an array job, taken as unset; none: it is unset there
};

// Slurm's task id counts as unset only when it is missing or empty, and Slurm has a count to check
// the range against.
constexpr Scheduler slurm{"SLURM_ARRAY_TASK_ID",   "SLURM_ARRAY_TASK_MIN",   "SLURM_ARRAY_TASK_MAX",
                          "SLURM_ARRAY_TASK_STEP", "SLURM_ARRAY_TASK_COUNT", nullptr};
// SGE sets no count, and its "undefined" value is taken as unset by is_set.
constexpr Scheduler sge{"SGE_TASK_ID", "SGE_TASK_FIRST", "SGE_TASK_LAST", "SGE_TASK_STEPSIZE", nullptr, "undefined"};

// Read only to choose the hint in no_array_job; it never makes a shard.
constexpr const char* kubernetes_index = "JOB_COMPLETION_INDEX";

// Kinds for config::read_whole: the tests expect task values to fail as "not a whole number, 0 or
// more" and steps as "not a whole number above 0", so whole() lets no negative task number and no
// step of 0 through.
constexpr config::Whole task_number{0};
constexpr config::Whole step_number{1};

// Outside values are cut as os::console::cut does before they enter a message; a 5000-byte value
// comes out shortened, with its size.
std::string quoted(const std::string& value) { return "'" + os::console::cut(value) + "'"; }

// "NAME='value'" or "NAME unset".
std::string shown(const char* name, const std::optional<std::string>& value) {
    return std::string(name) + (value ? "=" + quoted(*value) : " unset");
}

// One scheduler's variables as this task has them, and the shard they make.
class Task {
public:
    // Each name is read once, in the order id, first, last, step, count, skipping SGE's null
    // count; listed() reports them in this order, and value() finds only these names.
    Task(const Scheduler& scheduler, const Variables& variables) : scheduler_(scheduler) {
        for (const char* name : {scheduler.id, scheduler.first, scheduler.last, scheduler.step, scheduler.count}) {
            if (name != nullptr) read_.push_back({name, variables(name)});
        }
    }

    bool in_array() const { return is_set(scheduler_.id); }

    // Example: Slurm 1-15:2 as task 5 gives (5-1)/2+1 = 3 and a count of (15-1)/2+1 = 8, so shard
    // 3/8. Both bounds are 0 or more and first <= last is checked first, so last - first and id -
    // first cannot overflow a long, and the step reader leaves no 0 to divide by.
    Shard shard() const {
        const long id = whole(scheduler_.id, task_number);
        const long first = whole(scheduler_.first, task_number);
        const long last = whole(scheduler_.last, task_number);
        // A missing or empty step means 1; a step that is set must read as above 0.
        const long step = is_set(scheduler_.step) ? whole(scheduler_.step, step_number) : 1;
        const std::string range = text(first) + " to " + text(last) + " by " + text(step);
        if (first > last) fail(std::string(scheduler_.first) + " is above " + scheduler_.last);
        if (id < first || id > last) fail("task " + text(id) + " is outside " + text(first) + " to " + text(last));
        if ((id - first) % step != 0) fail("task " + text(id) + " is not on the steps of " + range);
        if ((last - first) % step != 0) fail("the last task " + text(last) + " is not on the steps of " + range);
        // No overflow: the quotient is checked before 1 is added.
        if ((last - first) / step >= most_shards) fail(range + " makes more than " + text(most_shards) + " tasks");
        const long count = (last - first) / step + 1;
        // The null test must come first: SGE has no count name, and value() may only be asked for
        // names that read_ holds. Example: 1 to 7 by 1 makes 7 tasks, but a list such as 1,2,7
        // sets a count of 3.
        if (scheduler_.count != nullptr && is_set(scheduler_.count) && whole(scheduler_.count, task_number) != count) {
            fail(range + " makes " + text(count) + " tasks, not " + scheduler_.count +
                 ": the array is no one range with one step");
        }
        // K is the 1-based position of the id on the steps; both values lie from 1 to count, so
        // the casts keep them.
        return Shard{static_cast<std::size_t>((id - first) / step + 1), static_cast<std::size_t>(count)};
    }

    // "NAME='value', NAME unset, ...", every variable read.
    std::string listed() const {
        std::string text;
        for (const auto& [name, value] : read_) text += (text.empty() ? "" : ", ") + shown(name, value);
        return text;
    }

private:
    struct Read {
        const char* name;
        std::optional<std::string> value;
    };

    // Aborts only for a name that is not in read_; callers pass the scheduler's own non-null
    // names.
    const std::optional<std::string>& value(const char* name) const {
        for (const Read& read : read_)
            if (std::string_view(read.name) == name) return read.value;
        std::abort();  // only the scheduler's own names are asked for
    }

    // Unset means missing, empty, or equal to the scheduler's outside value.
    bool is_set(const char* name) const {
        const std::optional<std::string>& v = value(name);
        return v && !v->empty() && !(scheduler_.outside != nullptr && *v == scheduler_.outside);
    }

    // Unset and unreadable give separate messages. Because fail never returns, the dereference
    // runs only on a number that was read.
    long whole(const char* name, const config::Whole& kind) const {
        if (!is_set(name)) fail(std::string(name) + " is unset");
        const auto number = config::read_whole(*value(name), kind);
        if (!number) fail(std::string(name) + " is not " + kind.words());
        return *number;
    }

    static std::string text(long number) { return std::to_string(number); }

    // Every fault carries the full list of variables read, so the message shows the values behind
    // it.
    [[noreturn]] void fail(const std::string& reason) const {
        throw UsageError("argument --shard: 'auto' takes no shard from the array job: " + reason + " (" + listed() +
                         ")");
    }

    const Scheduler& scheduler_;
    std::vector<Read> read_;
};

// Outside an array job: what was read, and what to give instead.
[[noreturn]] void no_array_job(const Variables& variables) {
    std::string hint = "outside an array job, give --shard K/N";
    if (const auto index = variables(kubernetes_index); index && !index->empty()) {
        hint = std::string("a Kubernetes Indexed Job (") + shown(kubernetes_index, index) +
               ") tells no count of shards: give --shard \"$((" + kubernetes_index +
               " + 1))/N\", N the Job's completions";
    }
    throw UsageError("argument --shard: 'auto' needs a task of a Slurm or SGE array job, and this is none (" +
                         shown(slurm.id, variables(slurm.id)) + ", " + shown(sge.id, variables(sge.id)) + ")",
                     hint);
}

}  // namespace

std::optional<std::string> process_variable(const std::string& name) {
    if (const char* value = std::getenv(name.c_str())) return std::string(value);
    return std::nullopt;
}

Shard array_job_shard(const Variables& variables) {
    // The first scheduler whose task id is set decides.
    for (const Scheduler* scheduler : {&slurm, &sge}) {
        const Task task(*scheduler, variables);
        if (task.in_array()) return task.shard();
    }
    // no_array_job never returns, so nothing is returned after the loop.
    no_array_job(variables);
}

}  // namespace brenvik::cli

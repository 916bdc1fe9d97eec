/*
 * Keeps the run's event log in one process-wide RunLog. `open` makes the LogFile, records the
 * calling process as its owner and sets `kept`; every later call returns at once while `kept` is
 * false. In a process other than the owner, `note` hands the event to the relay, and `write` and
 * `run_ended` do nothing there. In the owner, each event becomes one line through `write`, which
 * drops the file after its first failed write. The row calls also keep the counts that `run_ended`
 * writes once at the end.
 */
#include "cli/log/event_log.h"

#include "cli/log/log_file.h"
#include "cli/pool/pool_size.h"
#include "drs/object_address.h"
#include "os/console.h"
#include "os/this_process.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <optional>

namespace brenvik::cli::log {

namespace {

// One slot per RowStatus up to not_started; run_ended never reads the not_started slot but derives
// that count from `rows`.
constexpr std::size_t status_count = static_cast<std::size_t>(RowStatus::not_started) + 1;

struct RunLog {
    std::unique_ptr<LogFile> file;  // gone once it failed
    // Set by open; write and run_ended compare it with the current process.
    pid_t owner = 0;                // the main process: the only one that writes
    Relay relay;
    std::size_t rows = 0;
    // Indexed by RowStatus, incremented by row_ended.
    std::array<std::size_t, status_count> ended{};
    // Counted from "retry" events that reach the owner through note or row_event.
    std::uint64_t retries = 0;
    std::uint64_t bytes = 0;
    // Makes run_ended write its event at most once.
    bool finished = false;
};

// A function-local static, made on first use and shared by every function here.
RunLog& run_log() {
    static RunLog state;
    return state;
}

bool kept = false;  // a plain flag: the workers' cheap check

// A failure to write is said once; the run goes on without its log.
void write(const Event& event) {
    RunLog& state = run_log();
    // No file (never opened, or dropped after a failure) or not the owner: the event is lost
    // without a word.
    if (!state.file || state.owner != os::this_process()) return;
    if (state.file->put(event.line())) return;
    // put leaves errno set on failure; it is read here before the console call can change it.
    const std::string reason = std::strerror(errno);
    os::console::err("brenvik-cli: error: --log: '" + os::console::cut(state.file->path()) + "' can't be written: " +
                     reason + "; the log is incomplete, the run goes on without it");
    // With the file gone, every later write returns at the first check, so the error is said only
    // once.
    state.file.reset();
}

// An absent option is logged as JSON null, a present one as a JSON string.
std::string optional_text(const std::optional<std::string>& text) { return text ? json_string(*text) : "null"; }

std::string options_object(const Options& options, const RunNumbers& numbers) {
    // An event with no name, used only to collect members for object().
    Event o("");
    o.add("user_name", options.user_name)
        .add("manifest", options.manifest)
        .add("output_directory", options.output_directory)
        .add("download_type", options.download_type)
        .add("processes", pool_size(options.processes))
        .add("retries", numbers.retries)
        .add("connections", numbers.connections)
        .add("checksum", options.checksum_check)
        .add("verify_size", options.verify_size)
        .add("skip_existing", options.skip_existing)
        .raw("results", optional_text(options.results))
        .raw("failed_manifest", optional_text(options.failed_manifest))
        .raw("shard", optional_text(options.shard))
        .raw("limit_rate", optional_text(options.limit_rate))
        .raw("log", optional_text(options.log));
    return o.object();
}

Event row_members(std::uint32_t row, const RowJob& job) {
    Event members("");
    // The row index is zero-based and logged one-based: row 0 is "row":1.
    members.add("row", row + 1).add("identifier", drs::shown_identifier(job.uuid)).add("file_name", job.file_name).add("path", job.file_path);
    return members;
}

// An exit status of 128 + n names signal n, so 128 + SIGINT gives "SIGINT"; any other status gives
// nullptr, logged as null.
const char* signal_of(int status) {
    switch (status - 128) {
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGTERM: return "SIGTERM";
    default: return nullptr;
    }
}

}  // namespace

void open(const Options& options, const RunNumbers& numbers) {
    // Without --log nothing is set: `kept` stays false and every later call here returns early.
    if (!options.log) return;
    // Files the log must not be, each with the words its refusal uses.
    std::vector<LogFile::Other> others{{"the manifest", options.manifest}};
    if (options.results) others.push_back({"the --results file", *options.results});
    if (options.failed_manifest) others.push_back({"the --failed_manifest file", *options.failed_manifest});
    RunLog& state = run_log();
    // pool_size runs here, before the LogFile is made, so a refusal of --processes leaves no log
    // file behind.
    const std::string described = options_object(options, numbers);  // --processes checked before the file is made
    state.file = std::make_unique<LogFile>(*options.log, others);
    state.owner = os::this_process();
    kept = true;
    // The first line of the log, holding the options object built above.
    write(Event("run_start").add("version", BRENVIK_VERSION).add("pid", state.owner).raw("options", described));
}

bool wanted() { return kept; }

void set_relay(Relay relay) { run_log().relay = std::move(relay); }

void note(const Event& event, Of of) {
    if (!kept) return;
    RunLog& state = run_log();
    // In a worker the event is sent on only once a relay is set; before set_relay it is dropped.
    if (state.owner != os::this_process()) {
        if (state.relay) state.relay(event, of);
        return;
    }
    if (event.name() == "retry") ++state.retries;
    write(event);
}

void rows(std::size_t count) { run_log().rows = count; }

// The event is taken by value so that put_first can add the row's members to this copy.
void row_event(std::uint32_t row, const RowJob& job, Event event) {
    if (!kept) return;
    if (event.name() == "retry") ++run_log().retries;
    write(event.put_first(row_members(row, job)));
}

void row_started(std::uint32_t row, const RowJob& job, std::uint32_t attempt) {
    if (!kept) return;
    write(Event("row_start").put_first(row_members(row, job)).add("attempt", attempt));
}

void row_ended(std::uint32_t row, const RowJob& job, const RowResult& result) {
    if (!kept) return;
    RunLog& state = run_log();
    ++state.ended[static_cast<std::size_t>(result.status)];
    // A result without a byte count adds nothing to the total.
    state.bytes += result.bytes.value_or(0);
    Event event("row_end");
    event.put_first(row_members(row, job))
        .add("status", status_name(result.status))
        .raw("bytes", result.bytes ? std::to_string(*result.bytes) : "null")
        .raw("md5", result.md5.empty() ? "null" : json_string(result.md5))
        .add("attempts", result.attempts)
        .add("seconds", result.seconds)
        .raw("error", result.error.empty() ? "null" : json_string(result.error));
    write(event);
}

// Returns `status` unchanged in every case, so a caller can wrap its exit status in this call.
int run_ended(int status, std::string_view error) {
    RunLog& state = run_log();
    // No log, already written, or called in a worker: nothing to do.
    if (!kept || state.finished || state.owner != os::this_process()) return status;
    state.finished = true;
    Event counts("");
    std::size_t ended = 0;
    // The loop stops one short, leaving out the not_started slot.
    for (std::size_t i = 0; i + 1 < status_count; ++i) {
        counts.add(status_name(static_cast<RowStatus>(i)), state.ended[i]);
        ended += state.ended[i];
    }
    // Rows that never ended are counted as not started, clamped at zero: 10 rows with 7 ended
    // gives 3.
    counts.add("not_started", state.rows > ended ? state.rows - ended : 0);
    Event event("run_end");
    event.add("status", status)
        .add("rows", state.rows)
        .raw("counts", counts.object())
        .add("retries", state.retries)
        .add("bytes", state.bytes);
    const char* signal = signal_of(status);
    event.raw("signal", signal ? json_string(signal) : "null");
    event.raw("error", error.empty() ? "null" : json_string(error));
    write(event);
    return status;
}

}  // namespace brenvik::cli::log

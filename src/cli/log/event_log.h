#pragma once

#include "cli/log/event.h"
#include "cli/manifest/row_job.h"
#include "cli/options.h"
#include "cli/results/row_outcome.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace brenvik::cli::log {

// The run's event log (--log): one JSON object per line, written by the main process only, as
// things happen. Without --log every call here does nothing.

// What the run resolved of its options.
struct RunNumbers {
    unsigned retries = 0;
    unsigned connections = 1;
};

// Opens --log, when given, as the run's log and writes the run's start: the options that matter,
// none of the password. Throws UsageError as LogFile, naming the path at fault.
void open(const Options& options, const RunNumbers& numbers);

// Whether the run keeps a log; a worker process inherits the answer. Cheap: ask it before making
// an event.
bool wanted();

// An event of the row under way, or of the run (the run's login, a worker's bulk request): in a
// worker process it goes to the relay, which sends it to the main process with the next frames; in
// the main process it is written at once, as the run's.
enum class Of { row, run };
void note(const Event& event, Of of = Of::row);
using Relay = std::function<void(const Event&, Of)>;
void set_relay(Relay relay);

// The main process's part, for the pool: the run's row count, then the events of its rows, each
// written with the row's members (position, identifier, file name, path) first.
void rows(std::size_t count);
void row_event(std::uint32_t row, const RowJob& job, Event event);
void row_started(std::uint32_t row, const RowJob& job, std::uint32_t attempt);
void row_ended(std::uint32_t row, const RowJob& job, const RowResult& result);

// Writes the run's end once: the counts of its rows by status, `status`, the signal that stopped
// the run when `status` says one did, and `error` when not empty. Returns `status`.
int run_ended(int status, std::string_view error = {});

}  // namespace brenvik::cli::log

#include "cli/pool/worker_side.h"

#include "cli/log/event_log.h"
#include "cli/pool/worker_protocol.h"
#include "cli/results/row_outcome.h"
#include "os/console.h"
#include "os/file_io.h"
#include "progress/events.h"

#include <chrono>
#include <exception>
#include <string>
#include <unistd.h>

namespace brenvik::cli {

namespace {

using protocol::Batch;
using protocol::Frame;
using protocol::Kind;

RowHooks row_hooks;

constexpr std::size_t bytes_report_step = 256 * 1024;
// Every byte count wakes the main process, which then competes with the transfers for the CPU:
// a count every 256 KiB cost 4096 wake-ups per GiB. The status line redraws every 250 ms anyway.
constexpr auto bytes_report_interval = std::chrono::milliseconds(100);

class WorkerSide {
public:
    WorkerSide(const std::vector<RowJob>& jobs, JobWorker worker, int results)
        : jobs_(jobs), worker_(worker), results_(results) {}

    // Routes the console, the byte counts and the attempts of the rows to the main process.
    void listen();
    void run_batch(const Batch& batch);

private:
    // Frames wait in `unsent_` and go out together: one write for a row's end and the next row's
    // start. What the main process must know before this worker could die (a row begun, another
    // attempt) and what a user waits for (a message on standard error, a byte count) go at once.
    void queue(const Frame& frame) { unsent_ += protocol::encode(frame); }
    void send(const Frame& frame) {
        queue(frame);
        flush();
    }
    void flush() {
        if (unsent_.empty()) return;
        if (!os::write_all(results_, unsent_)) ::_exit(1);  // the main process is gone
        unsent_.clear();
    }
    void count_bytes(std::size_t count);
    void report_bytes();
    void queue_bytes();  // the bytes not yet reported, as a frame waiting in unsent_
    void run_row(std::uint32_t row, std::uint32_t spent);
    RowOutcome outcome_of(const RowJob& job, std::uint32_t spent) const;

    const std::vector<RowJob>& jobs_;
    JobWorker worker_;
    int results_;
    std::uint32_t running_ = 0;
    std::string unsent_;
    std::size_t unreported_ = 0;
    std::chrono::steady_clock::time_point last_report_ = std::chrono::steady_clock::now();
};

void WorkerSide::listen() {
    os::console::set_sink([this](os::console::Stream stream, std::string_view message) {
        // A row's report goes with the frame that ends it.
        if (stream == os::console::Stream::out) return queue(Frame{Kind::out, 0, std::string(message)});
        send(Frame{Kind::err, 0, std::string(message)});
    });
    progress::set_reporter([this](std::size_t count) { count_bytes(count); });
    progress::set_attempt_reporter(
        [this](unsigned attempt) { send(Frame{Kind::attempt, running_, std::to_string(attempt)}); });
    progress::set_preparing_reporter(
        [this](bool waiting) { send(Frame{Kind::preparing, running_, waiting ? "1" : "0"}); });
    // An event goes with the next frame sent: each comes just before a line on standard error or
    // the row's end, so the log costs no write of its own.
    log::set_relay([this](const log::Event& event, log::Of of) {
        queue(Frame{Kind::event, of == log::Of::row ? running_ : protocol::no_row, event.wire()});
    });
}

void WorkerSide::count_bytes(std::size_t count) {
    unreported_ += count;
    if (unreported_ >= bytes_report_step && std::chrono::steady_clock::now() - last_report_ >= bytes_report_interval) {
        report_bytes();
    }
}

void WorkerSide::report_bytes() {
    queue_bytes();
    flush();
}

void WorkerSide::queue_bytes() {
    if (unreported_ > 0) queue(Frame{Kind::bytes, 0, std::to_string(unreported_)});
    unreported_ = 0;
    last_report_ = std::chrono::steady_clock::now();
}

void WorkerSide::run_batch(const Batch& batch) {
    if (row_hooks.batch) row_hooks.batch(jobs_, batch.first, batch.count);
    for (std::uint32_t row = batch.first; row < batch.first + batch.count; ++row) {
        run_row(row, row == batch.first ? batch.spent : 0);
    }
    send(Frame{Kind::batch_done, 0, {}});
}

// The row's last bytes go before the frame that ends it, which goes out with the next row's start
// (or the batch's end).
void WorkerSide::run_row(std::uint32_t row, std::uint32_t spent) {
    running_ = row;
    send(Frame{Kind::started, row, {}});
    if (row_hooks.row) row_hooks.row(row);
    const RowOutcome outcome = outcome_of(jobs_[row], spent);
    queue_bytes();
    queue(Frame{Kind::ended, row, encode(outcome)});
}

// What the row worker hands back, or what it threw as a failed row's outcome.
RowOutcome WorkerSide::outcome_of(const RowJob& job, std::uint32_t spent) const {
    const auto failed = [](std::string error) {
        return RowOutcome{RowStatus::failed, std::nullopt, {}, std::move(error)};
    };
    if (!job.error.empty()) return failed(job.error);  // a row the manifest could not give
    try {
        if (spent == 0) return worker_(job);
        RowJob again = job;
        again.spent = spent;
        return worker_(again);
    } catch (const std::exception& e) {
        return failed(e.what());
    } catch (...) {
        return failed("unknown error");
    }
}

}  // namespace

void set_row_hooks(RowHooks hooks) { row_hooks = hooks; }

void worker_main(const std::vector<RowJob>& jobs, JobWorker worker, int commands, int results) {
    WorkerSide side(jobs, worker, results);
    side.listen();
    char bytes[protocol::batch_size_bytes];
    for (;;) {
        try {
            if (os::read_full(commands, bytes) != sizeof bytes) ::_exit(0);  // no more batches
        } catch (const os::ReadError&) {
            ::_exit(0);
        }
        side.run_batch(protocol::decode_batch(bytes));
    }
}

}  // namespace brenvik::cli

#include "cli/pool/worker_pool.h"

#include "cli/log/event_log.h"
#include "cli/pool/worker_protocol.h"
#include "cli/pool/worker_side.h"
#include "drs/object_address.h"
#include "net/rate_limit.h"
#include "os/child_process.h"
#include "os/console.h"
#include "os/fd.h"
#include "os/file_io.h"
#include "os/signals.h"
#include "progress/events.h"
#include "progress/status_line.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <poll.h>
#include <set>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>

namespace brenvik::cli {

namespace {

using protocol::Batch;
using protocol::Frame;
using protocol::Kind;

constexpr auto stop_grace = std::chrono::seconds(3);
constexpr int status_tick_ms = 250;

struct Worker {
    os::GroupLeader process;
    os::Fd commands;  // our end: batches go out here
    os::Fd results;   // our end: frames come in here
    std::string inbox;
    std::optional<Batch> batch;  // the batch in hand
    std::uint32_t current = 0;   // its row under way, or else the next one to start
};

// Where a row stands in the main process.
struct RowTrack {
    std::chrono::steady_clock::time_point first_start;
    bool started = false;
    bool ended = false;
};

class Pool {
public:
    Pool(const std::vector<RowJob>& jobs, JobWorker worker, std::size_t size, RowEnded ended)
        : jobs_(jobs),
          worker_(worker),
          size_(std::max<std::size_t>(size, 1)),
          ended_(std::move(ended)),
          attempts_(jobs.size(), 0),
          tracks_(jobs.size()),
          status_(jobs.size()) {
        const auto& run = jobs.empty() ? nullptr : jobs.front().run;
        const net::RateLimit* limit = run ? run->config.http.rate_limit : nullptr;
        if (limit) status_.counts().rate_limit = limit->rate();
    }

    PoolOutcome run();

private:
    void start_worker();
    void hand_out(Worker& w);
    void read_from(Worker& w);
    void on_frame(Worker& w, Frame frame);
    void on_exit(Worker& w);
    void on_ended(std::uint32_t row, const RowOutcome& outcome);
    void report_failure(std::uint32_t row, const RowOutcome& outcome);
    bool requeue(std::uint32_t row, const std::string& error);
    void end_row(std::uint32_t row, const RowOutcome& outcome);
    void stop_all();
    void drain(Worker& w);
    void end_interrupted();
    std::size_t alive() const;

    const std::vector<RowJob>& jobs_;
    JobWorker worker_;
    std::size_t size_;
    RowEnded ended_;
    std::deque<Batch> pending_;
    std::vector<std::uint32_t> attempts_;  // per row: attempts begun, on any worker
    std::vector<RowTrack> tracks_;
    std::set<std::uint32_t> preparing_;  // rows waiting for a file being prepared
    bool draining_ = false;
    std::vector<std::unique_ptr<Worker>> workers_;
    os::InterruptWatch watch_;
    progress::StatusLine status_;  // its counts are the run's outcome too
};

// While a status line is drawn, every message of the run goes around it.
class ConsoleAroundStatus {
public:
    explicit ConsoleAroundStatus(progress::StatusLine& status) : active_(status.active()) {
        if (!active_) return;
        os::console::set_sink([&status](os::console::Stream stream, std::string_view message) {
            status.message(stream == os::console::Stream::err, std::string(message));
        });
    }
    ~ConsoleAroundStatus() {
        if (active_) os::console::set_sink(nullptr);
    }
    ConsoleAroundStatus(const ConsoleAroundStatus&) = delete;
    ConsoleAroundStatus& operator=(const ConsoleAroundStatus&) = delete;

private:
    bool active_;
};

void Pool::start_worker() {
    os::Pipe commands = os::make_pipe();
    os::Pipe results = os::make_pipe();
    os::GroupLeader process = os::fork_group_leader([&] {
        // The child keeps only its own two pipe ends, and owns none of the other workers.
        for (auto& other : workers_) {
            other->commands.reset();
            other->results.reset();
            other->process.release();
        }
        commands.write.reset();
        results.read.reset();
        worker_main(jobs_, worker_, commands.read.get(), results.write.get());
    });
    auto w = std::make_unique<Worker>();
    w->process = std::move(process);
    w->commands = std::move(commands.write);
    w->results = std::move(results.read);
    workers_.push_back(std::move(w));
}

void Pool::hand_out(Worker& w) {
    if (pending_.empty()) {
        w.commands.reset();  // end of work: the worker exits
        return;
    }
    w.batch = pending_.front();
    w.current = w.batch->first;
    pending_.pop_front();
    // A worker that died meanwhile is noticed by the end of its result pipe.
    (void)os::write_all(w.commands.get(), protocol::encode(*w.batch));
}

void Pool::on_frame(Worker& w, Frame frame) {
    switch (frame.kind) {
    case Kind::started:
        w.current = frame.row;
        ++attempts_[frame.row];
        if (!tracks_[frame.row].started) tracks_[frame.row] = {std::chrono::steady_clock::now(), true, false};
        log::row_started(frame.row, jobs_[frame.row], attempts_[frame.row]);
        break;
    case Kind::attempt:
        attempts_[frame.row] = static_cast<std::uint32_t>(std::stoul(frame.text));
        ++status_.counts().retries;
        break;
    case Kind::ended:
        w.current = frame.row + 1;
        on_ended(frame.row, decode_row_outcome(frame.text));
        break;
    case Kind::bytes: status_.counts().bytes += std::stoull(frame.text); break;
    case Kind::preparing:
        if (frame.text == "1") {
            preparing_.insert(frame.row);
        } else {
            preparing_.erase(frame.row);
        }
        status_.counts().preparing = preparing_.size();
        break;
    case Kind::event:
        if (frame.row < jobs_.size()) {
            log::row_event(frame.row, jobs_[frame.row], log::Event::from_wire(frame.text));
        } else {
            log::note(log::Event::from_wire(frame.text), log::Of::run);
        }
        break;
    case Kind::batch_done:
        w.batch.reset();
        if (!draining_) hand_out(w);
        break;
    // Once stopped, the run's messages are over as they were before the results were drained.
    case Kind::out:
        if (!draining_) os::console::out(frame.text);
        break;
    case Kind::err:
        if (!draining_) os::console::err(frame.text);
        break;
    }
}

void Pool::read_from(Worker& w) {
    char buffer[65536];
    const ssize_t n = ::read(w.results.get(), buffer, sizeof buffer);
    if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) return;
    }
    if (n <= 0) {
        on_exit(w);
        return;
    }
    w.inbox.append(buffer, static_cast<std::size_t>(n));
    std::size_t used = 0;
    while (auto frame = protocol::take(w.inbox, used)) on_frame(w, std::move(*frame));
    w.inbox.erase(0, used);
}

void Pool::on_exit(Worker& w) {
    w.results.reset();
    w.commands.reset();
    const int status = w.process.reap(os::GroupLeader::Wait::until_ended).value_or(0);
    if (!w.batch) return;

    // A death between rows is blamed on the row it was about to start, so the run always moves on.
    const std::uint32_t end = w.batch->first + w.batch->count;
    const std::uint32_t blamed = w.current;
    if (blamed + 1 < end) pending_.push_front(Batch{blamed + 1, end - blamed - 1, 0});
    if (blamed < end) {
        const std::string error = "worker process " + os::describe_wait_status(status);
        if (!requeue(blamed, error)) report_failure(blamed, RowOutcome{RowStatus::failed, std::nullopt, {}, error});
    }
    w.batch.reset();
    if (!pending_.empty() && alive() < size_) {
        start_worker();
        hand_out(*workers_.back());
    }
}

// A row under a worker that died runs again on the replacement while it has attempts left: what
// killed the worker can't be told, so the death counts as one of them.
bool Pool::requeue(std::uint32_t row, const std::string& error) {
    const RowJob& job = jobs_[row];
    const unsigned retries = job.run ? job.run->retries : 0;
    const std::uint32_t spent = std::max<std::uint32_t>(attempts_[row], 1);
    if (spent > retries) return false;
    attempts_[row] = spent;
    ++status_.counts().retries;
    pending_.push_front(Batch{row, 1, spent});
    if (log::wanted()) {
        log::row_event(row, job,
                       log::Event("retry").add("cause", error).add("wait", 0.0).add("attempt", spent + 1).add(
                           "retries", retries));
    }
    os::console::err(os::console::one_line(os::console::cut(job.file_name) + " (" + os::console::cut(drs::shown_identifier(job.uuid)) +
                                           "): " + error + "; retry " + std::to_string(spent) + " of " +
                                           std::to_string(retries) + " in 0.0 s"));
    return true;
}

void Pool::on_ended(std::uint32_t row, const RowOutcome& outcome) {
    if (outcome.status == RowStatus::failed || outcome.status == RowStatus::mismatch) {
        // While draining, most likely the stop itself: the row counts as interrupted.
        if (!draining_) report_failure(row, outcome);
        return;
    }
    ++status_.counts().done;
    if (outcome.status == RowStatus::skipped) ++status_.counts().skipped;
    end_row(row, outcome);
}

void Pool::report_failure(std::uint32_t row, const RowOutcome& outcome) {
    ++status_.counts().done;
    ++status_.counts().failed;
    const RowJob& job = jobs_[row];
    os::console::err(os::console::one_line(os::console::cut(job.file_name) + " (" +
                                           os::console::cut(drs::shown_identifier(job.uuid)) + "): " + outcome.error));
    end_row(row, outcome);
}

void Pool::end_row(std::uint32_t row, const RowOutcome& outcome) {
    RowTrack& track = tracks_[row];
    if (track.ended) return;
    track.ended = true;
    if (preparing_.erase(row) > 0) status_.counts().preparing = preparing_.size();
    if (!ended_ && !log::wanted()) return;
    RowResult result{outcome.status, outcome.bytes, outcome.md5, attempts_[row], 0, outcome.error};
    if (track.started) {
        result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - track.first_start).count();
    }
    log::row_ended(row, jobs_[row], result);
    if (ended_) ended_(row, result);
}

// The frames a stopped worker sent before it went: rows that did end are not to be called interrupted.
void Pool::drain(Worker& w) {
    if (!w.results) return;
    char buffer[65536];
    try {
        os::read_pieces(w.results.get(), buffer, [&w](std::string_view piece) { w.inbox.append(piece); });
    } catch (const os::ReadError&) {
        // What came before the failed read still counts.
    }
    std::size_t used = 0;
    while (auto frame = protocol::take(w.inbox, used)) on_frame(w, std::move(*frame));
    w.inbox.clear();
}

void Pool::end_interrupted() {
    if (!ended_ && !log::wanted()) return;
    draining_ = true;
    for (const auto& w : workers_) drain(*w);
    for (std::uint32_t row = 0; row < tracks_.size(); ++row) {
        if (tracks_[row].started && !tracks_[row].ended) end_row(row, RowOutcome{RowStatus::interrupted});
    }
}

std::size_t Pool::alive() const {
    return static_cast<std::size_t>(
        std::count_if(workers_.begin(), workers_.end(), [](const auto& w) { return static_cast<bool>(w->process); }));
}

void Pool::stop_all() {
    for (const auto& w : workers_) w->process.signal(SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + stop_grace;
    for (const auto& w : workers_) {
        // Reaping also kills a tool that outlived its worker.
        while (w->process && !w->process.reap(os::GroupLeader::Wait::no)) {
            if (std::chrono::steady_clock::now() >= deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        w->process.kill_and_reap();
    }
}

// A caller that held the interrupting signals back hands them to the pool's watch, which catches
// one held back meanwhile at once, and gets them back held once the pool is done, before the
// watch puts the old dispositions back: no moment is left without either.
class HandedOver {
public:
    HandedOver() : held_(os::BlockInterrupts::blocked()) { os::BlockInterrupts::unblock(); }
    ~HandedOver() {
        if (held_) os::BlockInterrupts::block();
    }
    HandedOver(const HandedOver&) = delete;
    HandedOver& operator=(const HandedOver&) = delete;

private:
    bool held_;
};

PoolOutcome Pool::run() {
    const HandedOver handed_over;
    log::rows(jobs_.size());
    if (watch_.caught() != 0) {
        end_interrupted();
        return PoolOutcome{0, watch_.caught()};
    }
    const std::size_t rows = jobs_.size();
    const std::size_t per_batch = batch_size(rows, size_);
    for (std::size_t first = 0; first < rows; first += per_batch) {
        pending_.push_back(
            Batch{static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(std::min(per_batch, rows - first))});
    }
    const std::size_t count = std::min(size_, pending_.size());
    for (std::size_t i = 0; i < count; ++i) start_worker();
    for (std::size_t i = 0; i < count; ++i) hand_out(*workers_[i]);

    const ConsoleAroundStatus around(status_);
    std::vector<pollfd> fds;
    std::vector<Worker*> polled;
    while (alive() > 0) {
        status_.tick();
        fds.assign(1, pollfd{watch_.fd(), POLLIN, 0});
        polled.clear();
        for (const auto& w : workers_) {
            if (!w->process) continue;
            fds.push_back(pollfd{w->results.get(), POLLIN, 0});
            polled.push_back(w.get());
        }
        if (::poll(fds.data(), fds.size(), status_.active() ? status_tick_ms : -1) < 0 && errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "poll");
        }
        if (watch_.caught() != 0) {
            stop_all();
            end_interrupted();
            return PoolOutcome{status_.counts().failed, watch_.caught()};
        }
        for (std::size_t i = 0; i < polled.size(); ++i) {
            if (fds[i + 1].revents != 0 && polled[i]->process) read_from(*polled[i]);
        }
        std::erase_if(workers_, [](const auto& w) { return !w->process; });
    }
    return PoolOutcome{status_.counts().failed, 0};
}

}  // namespace

std::size_t batch_size(std::size_t rows, std::size_t workers) {
    const std::size_t divisor = 4 * std::max<std::size_t>(workers, 1);
    return std::max<std::size_t>(1, (rows + divisor - 1) / divisor);
}

PoolOutcome run_pool(const std::vector<RowJob>& jobs, JobWorker worker, std::size_t workers, RowEnded ended) {
    Pool pool(jobs, worker, workers, std::move(ended));
    return pool.run();
}

}  // namespace brenvik::cli

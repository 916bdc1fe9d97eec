/*
 * Counts the attempts of a piece of work and picks the cure after each failure. Attempts starts
 * its count at spent + 1, so a worker replacing a dead one goes on from there. schedule prints the
 * retry line, counts the attempt and reports it to progress; retry also sleeps for the wait.
 * RowRecovery tries a fresh URL or a new login first and falls back to Attempts. segment_retry
 * hands schedule to ranged downloads, which wait on their own.
 */
#include "cli/rows/attempts.h"

#include "cli/log/event_log.h"
#include "cli/rows/session.h"
#include "drs/object_address.h"
#include "os/console.h"
#include "progress/events.h"

#include <chrono>
#include <cstdio>
#include <thread>

namespace brenvik::cli {

namespace {

// One generator per process, seeded once, feeds every retry_delay call of this file.
std::mt19937_64& process_random() {
    static std::mt19937_64 random{std::random_device{}()};
    return random;
}

std::string seconds_text(std::chrono::milliseconds wait) {
    char text[32];
    // The wait is shown in seconds with one decimal: 1500 ms prints "1.5".
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(wait.count()) / 1000.0);
    return text;
}

}  // namespace

Attempts::Attempts(unsigned retries, const net::Backoff& backoff, std::string label, unsigned spent)
    : retries_(retries), backoff_(backoff), label_(std::move(label)), made_(spent + 1) {}

bool Attempts::retry(const std::exception& error) {
    const auto wait = schedule(error);
    if (!wait) return false;
    std::this_thread::sleep_for(*wait);
    return true;
}

std::optional<std::chrono::milliseconds> Attempts::schedule(const std::exception& error) {
    // Only a failure whose remedy is waiting uses up an attempt; every other remedy ends the
    // retries here.
    if (!left() || net::remedy_of(error) != net::Remedy::wait) return std::nullopt;
    const auto* failure = dynamic_cast<const net::Failure*>(&error);
    const auto wait = net::retry_delay(backoff_, made_, failure ? failure->retry_after() : std::nullopt,
                                       process_random());
    if (log::wanted()) {
        log::note(log::Event("retry").add("cause", error.what()).add("wait", static_cast<double>(wait.count()) / 1000.0)
                      .add("attempt", made_ + 1).add("retries", retries_));
    }
    // The number shown is made_ before the increment, so the first retry reads "retry 1 of N".
    os::console::err(os::console::one_line(label_ + ": " + error.what() + "; retry " + std::to_string(made_) +
                                           " of " + std::to_string(retries_) + " in " + seconds_text(wait) + " s"));
    ++made_;
    progress::attempt_started(made_);
    return wait;
}

RowRecovery::RowRecovery(const RowJob& job)
    : run_(*job.run),
      label_(row_label(job.file_name, job.uuid)),
      attempts_(run_.retries, run_.config.backoff, label_, job.spent) {}

// A new login is offered only when the previous failure wasn't already met with one, which stops
// login loops.
net::Recoverable RowRecovery::recoverable() const { return {attempts_.left(), run_.retries > 0 && !logged_in_last_}; }

RowRecovery::Next RowRecovery::after(const std::exception& error, api::User& user) {
    constexpr unsigned max_url_refreshes = 5;
    const net::Remedy remedy = net::remedy_of(error);
    const bool allowed = run_.retries > 0;
    const auto note = [&](const std::string& what) {
        os::console::err(os::console::one_line(label_ + ": " + error.what() + "; " + what));
    };
    // URL refreshes use up none of the attempts and are capped separately at 5.
    if (remedy == net::Remedy::new_url && allowed && refreshes_ < max_url_refreshes) {
        ++refreshes_;
        logged_in_last_ = false;
        if (log::wanted()) {
            log::note(log::Event("new_url").add("cause", error.what()).add("count", refreshes_).add(
                "of", max_url_refreshes));
        }
        note("asking for a new download URL (" + std::to_string(refreshes_) + " of " +
             std::to_string(max_url_refreshes) + ")");
        return Next::again_with_new_url;
    }
    if (remedy == net::Remedy::login && allowed && !logged_in_last_) {
        logged_in_last_ = true;
        note("logging in again");
        const bool accepted = log_in_again(user, run_.config);
        if (log::wanted()) log::note(log::Event("login").add("cause", error.what()).add("accepted", accepted));
        return accepted ? Next::again : Next::give_up;
    }
    // Clearing the flag lets a later login failure log in again once some other failure came
    // between.
    logged_in_last_ = false;
    return attempts_.retry(error) ? Next::again : Next::give_up;
}

drs::SegmentRetry RowRecovery::segment_retry() {
    // The callback keeps this pointer, so the RowRecovery must outlive every segment that may call
    // it.
    return [this](const std::exception& error) { return attempts_.schedule(error); };
}

std::string row_label(const std::string& file_name, const std::string& uuid) {
    return os::console::cut(file_name) + " (" + os::console::cut(drs::shown_identifier(uuid)) + ")";
}

}  // namespace brenvik::cli

#pragma once

#include "api/user.h"
#include "cli/manifest/row_job.h"
#include "drs/drs_api.h"
#include "net/retry.h"

#include <chrono>
#include <optional>

#include <exception>
#include <random>
#include <string>

namespace brenvik::cli {

// The attempts of one piece of work (a row, the login): how many are left, and the wait and the
// line before each retry.
class Attempts {
public:
    // Up to `retries` more after the first; `label` starts each retry line ("<file name>
    // (<identifier>)", "login"); `spent` attempts were already made (by a worker that died).
    Attempts(unsigned retries, const net::Backoff& backoff, std::string label, unsigned spent = 0);

    // Whether a failure of the attempt under way could still be retried.
    bool left() const { return made_ <= retries_; }

    // After `error` ended the attempt under way: when its remedy is time and an attempt is left,
    // prints "<label>: <error>; retry <k> of <N> in <seconds> s" on standard error, waits, and
    // returns true; otherwise returns false and the caller gives up with the error.
    bool retry(const std::exception& error);
    // retry() without the wait: the line is printed and the attempt counted, and the wait before
    // it returned; absent where retry() would return false.
    std::optional<std::chrono::milliseconds> schedule(const std::exception& error);

    // Attempts made, the one under way included.
    unsigned made() const { return made_; }

private:
    unsigned retries_;
    net::Backoff backoff_;
    std::string label_;
    unsigned made_;
};

// The attempts of one row and the cures tried between them besides waiting: a fresh download URL
// (up to 5 for the row) and a new login (not twice in a row). Both need retries above 0 and are
// not counted as retries. Its lines begin with the row's label (row_label).
class RowRecovery {
public:
    explicit RowRecovery(const RowJob& job);

    // What the next failure may be cured by, for the row's requests.
    net::Recoverable recoverable() const;
    bool attempts_left() const { return attempts_.left(); }

    // For the ranges of a file fetched over several connections: each failure of one whose
    // remedy is time takes one of the row's attempts, its wait elapsing while the others go on.
    drs::SegmentRetry segment_retry();

    enum class Next { give_up, again, again_with_new_url };
    // After `error` ended an attempt: the cure it calls for, done (a new login stores its token in
    // `user`; a wait is waited), or give_up.
    Next after(const std::exception& error, api::User& user);

private:
    const RunSettings& run_;
    std::string label_;
    Attempts attempts_;
    unsigned refreshes_ = 0;
    bool logged_in_last_ = false;  // the failure before this one was met with a login
};

// "<file name> (<identifier>)", cut as the row's failure lines begin.
std::string row_label(const std::string& file_name, const std::string& uuid);

}  // namespace brenvik::cli

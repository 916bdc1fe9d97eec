/*
 * Holds three process-wide listeners, one per event kind; each event function calls its listener
 * if one was set and otherwise only tests it for emptiness.
 */
#include "progress/events.h"

namespace brenvik::progress {

namespace {
// A function-local static is built on first use, so an early call from another file's static
// initialisation still finds it constructed.
Reporter& reporter() {
    static Reporter current;
    return current;
}
AttemptReporter& attempt_reporter() {
    static AttemptReporter current;
    return current;
}
PreparingReporter& preparing_reporter() {
    static PreparingReporter current;
    return current;
}
}  // namespace

void bytes_received(std::size_t count) {
    if (reporter()) reporter()(count);
}

void set_reporter(Reporter r) { reporter() = std::move(r); }

void attempt_started(unsigned attempt) {
    if (attempt_reporter()) attempt_reporter()(attempt);
}

void set_attempt_reporter(AttemptReporter r) { attempt_reporter() = std::move(r); }

void preparing(bool waiting) {
    if (preparing_reporter()) preparing_reporter()(waiting);
}

void set_preparing_reporter(PreparingReporter r) { preparing_reporter() = std::move(r); }

}  // namespace brenvik::progress

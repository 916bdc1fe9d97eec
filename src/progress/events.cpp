#include "progress/events.h"

namespace brenvik::progress {

namespace {
Reporter& reporter() {
    static Reporter current;
    return current;
}
AttemptReporter& attempt_reporter() {
    static AttemptReporter current;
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

}  // namespace brenvik::progress

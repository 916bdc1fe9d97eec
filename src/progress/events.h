#pragma once

#include <cstddef>
#include <functional>

namespace brenvik::progress {

// Called by transfers as body bytes arrive. Cheap when nobody listens.
void bytes_received(std::size_t count);

// Who hears about received bytes: a worker process forwards them to the main process.
using Reporter = std::function<void(std::size_t)>;
void set_reporter(Reporter reporter);

// Called by a row as it starts its attempt number `attempt` (2 for the first retry).
void attempt_started(unsigned attempt);

// Who hears about attempts: a worker process forwards them to the main process, which counts them.
using AttemptReporter = std::function<void(unsigned)>;
void set_attempt_reporter(AttemptReporter reporter);

// Called by a row as it starts (true) and stops (false) waiting for a file its server is preparing.
void preparing(bool waiting);

// Who hears about it: a worker process forwards it to the main process, whose status line counts
// the rows waiting.
using PreparingReporter = std::function<void(bool)>;
void set_preparing_reporter(PreparingReporter reporter);

}  // namespace brenvik::progress

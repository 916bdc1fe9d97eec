#pragma once

#include "config/config.h"

#include <functional>

namespace brenvik::cli {

enum ExitStatus : int {
    exit_ok = 0,
    exit_failure = 1,
    exit_usage = 2,
    exit_sighup = 129,
    exit_sigint = 130,
    exit_sigquit = 131,
    exit_sigterm = 143,
};

// The run driver: command line, login, manifest, worker pool, closing line. Returns the exit
// status. Throws for failures of the run; `guarded` turns them into a message and a status.
// `argv` is the program's copy of its command line (ArgumentCopy): the process's own has had its
// password hidden already.
int main(const config::Config& config, int argc, char** argv);

// Runs `body` and is the one place where an escaping error becomes a message on standard error
// and exit status 1 (2 for a UsageError, 128 + n for an os::Interrupted by signal n).
int guarded(const std::function<int()>& body);

}  // namespace brenvik::cli

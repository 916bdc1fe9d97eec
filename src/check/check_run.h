#pragma once

namespace brenvik::check {

// The check as a program: command line, manifest, results files, summary, failed manifest.
// Returns the exit status: 0 when every row is done and every results line fits the manifest, 1
// otherwise or for an error (said on standard error), 2 for a command-line error.
int run_check(int argc, char** argv);

}  // namespace brenvik::check

/*
 * Runs the check program, after ensure_standard_descriptors, and returns its exit status.
 */
#include "check/check_run.h"
#include "os/fd.h"

int main(int argc, char** argv) {
    brenvik::os::ensure_standard_descriptors();
    return brenvik::check::run_check(argc, argv);
}

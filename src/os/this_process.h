#pragma once

#include <sys/types.h>

namespace brenvik::os {

// The calling process's id, asked of the system once per process (and again in a child after
// fork), not at every call: what a process owns (its HTTP client, its renewed token) is checked
// against it once per row.
pid_t this_process();

}  // namespace brenvik::os

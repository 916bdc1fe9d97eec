#include "os/this_process.h"

#include <pthread.h>
#include <unistd.h>

namespace brenvik::os {

namespace {

pid_t known = 0;

void forgotten_in_child() { known = 0; }

}  // namespace

pid_t this_process() {
    // A child of fork starts with its parent's memory: the handler makes it ask again.
    static const bool watching = ::pthread_atfork(nullptr, nullptr, &forgotten_in_child) == 0;
    if (known == 0 || !watching) known = ::getpid();
    return known;
}

}  // namespace brenvik::os

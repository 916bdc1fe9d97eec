#include "progress/events.h"

namespace brenvik::progress {

namespace {
Reporter& reporter() {
    static Reporter current;
    return current;
}
}  // namespace

void bytes_received(std::size_t count) {
    if (reporter()) reporter()(count);
}

void set_reporter(Reporter r) { reporter() = std::move(r); }

}  // namespace brenvik::progress

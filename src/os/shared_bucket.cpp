#include "os/shared_bucket.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <new>
#include <sys/mman.h>
#include <system_error>
#include <unistd.h>

namespace brenvik::os {

static_assert(std::atomic<std::int64_t>::is_always_lock_free, "a lock would not be shared across processes");
static_assert(std::is_same_v<SharedBucket::Clock::duration, std::chrono::nanoseconds>);

namespace {

std::size_t page_size() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

// The time `units` cost at `rate` a second, in nanoseconds, held to a century so sums can't overflow.
std::int64_t cost_of(std::uint64_t units, std::uint64_t rate) {
    constexpr double century = 100.0 * 365 * 24 * 3600 * 1e9;
    const double cost = static_cast<double>(units) * 1e9 / static_cast<double>(rate);
    return static_cast<std::int64_t>(std::min(cost, century));
}

}  // namespace

SharedBucket::SharedBucket(std::uint64_t rate, std::chrono::nanoseconds burst)
    : rate_(std::max<std::uint64_t>(rate, 1)), burst_(burst.count()) {
    void* page = ::mmap(nullptr, page_size(), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) throw std::system_error(errno, std::generic_category(), "mmap of a shared page");
    paid_until_ = new (page) std::atomic<std::int64_t>(std::numeric_limits<std::int64_t>::min() / 2);
}

SharedBucket::~SharedBucket() { ::munmap(paid_until_, page_size()); }

SharedBucket::Clock::time_point SharedBucket::take(std::uint64_t units) {
    const std::int64_t cost = cost_of(units, rate_);
    const std::int64_t now = Clock::now().time_since_epoch().count();
    std::int64_t paid = paid_until_->load();
    std::int64_t next = 0;
    do {
        // An account paid up long ago starts again from now: the saving is what `burst` allows.
        next = std::max(paid, now) + cost;
    } while (!paid_until_->compare_exchange_weak(paid, next));
    return Clock::time_point(std::chrono::nanoseconds(next - burst_));
}

}  // namespace brenvik::os

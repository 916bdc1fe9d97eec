/*
 * Checks format_status against fixed counts and elapsed times; each Case's counts fill Counts in
 * field order: total, done, failed, bytes, skipped, retries, preparing, rate_limit.
 */
#include "progress/status_line.h"

#include <gtest/gtest.h>

namespace brenvik::progress {
namespace {

TEST(FormatStatus, ShowsFilesFailuresBytesRateAndTimeLeft) {
    using std::chrono::duration;
    struct Case {
        Counts counts;
        double seconds;
        std::string expected;
    };
    // E.g. 1 of 1000 files done in 4000 s leaves 4000 × 999 = 3996000 s, 1110 hours; 0.1 s is too
    // short for a rate.
    const Case cases[] = {
        {{10, 0, 0, 0}, 0.1, "0/10 files, 0 B"},
        {{10, 5, 0, 512}, 10, "5/10 files, 512 B, 51 B/s, 0:10 left"},
        {{4, 1, 1, 3 * 1024 * 1024}, 2, "1/4 files, 1 failed, 3.0 MiB, 1.5 MiB/s, 0:06 left"},
        {{2, 2, 0, 1536}, 1, "2/2 files, 1.5 KiB, 1.5 KiB/s"},
        {{1000, 1, 0, 0}, 4000, "1/1000 files, 0 B, 0 B/s, 1110:00:00 left"},
        {{10, 4, 1, 0, 2, 3}, 0.1, "4/10 files, 1 failed, 2 skipped, 3 retries, 0 B, 0:00 left"},
        {{10, 10, 0, 0, 10, 1}, 0.1, "10/10 files, 10 skipped, 1 retry, 0 B"},
        {{3, 1, 0, 0, 0, 0, 2}, 0.1, "1/3 files, 2 being prepared, 0 B, 0:00 left"},
        {{4, 1, 0, 10 * 1024 * 1024, 0, 0, 0, 5 * 1024 * 1024},
         2,
         "1/4 files, 10.0 MiB, 5.0 MiB/s (limit 5.0 MiB/s), 0:06 left"},
        {{4, 0, 0, 0, 0, 0, 0, 20 * 1024 * 1024}, 0.1, "0/4 files, 0 B, limit 20.0 MiB/s"},
    };
    for (const Case& c : cases) EXPECT_EQ(format_status(c.counts, duration<double>(c.seconds)), c.expected);
}

}  // namespace
}  // namespace brenvik::progress

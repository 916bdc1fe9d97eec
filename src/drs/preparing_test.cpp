#include "drs/preparing.h"

#include <gtest/gtest.h>

namespace brenvik::drs {
namespace {

using std::chrono::milliseconds;

TEST(PreparingDelay, TakesTheServersWaitWithinALeastAndTheConfiguredMost) {
    const auto now = std::chrono::system_clock::from_time_t(1700000000);  // Tue, 14 Nov 2023 22:13:20 GMT
    struct Case {
        const char* retry_after;
        double max_seconds;
        milliseconds expected;
    };
    const Case cases[] = {
        {"", 60, milliseconds(5000)},                                // absent: 5 s
        {"soon", 60, milliseconds(5000)},                            // unreadable: as absent
        {"7", 60, milliseconds(7000)},                               // delta-seconds
        {"0", 60, milliseconds(1000)},                               // no busy loop
        {"Tue, 14 Nov 2023 22:13:30 GMT", 60, milliseconds(10000)},  // a date ahead
        {"Thu, 01 Jan 1970 00:00:00 GMT", 60, milliseconds(1000)},   // a date in the past: the least
        {"99999999999", 60, milliseconds(60000)},                    // absurdly far: the most
        {"Fri, 31 Dec 9999 23:59:59 GMT", 60, milliseconds(60000)},
        {"7", 0.05, milliseconds(50)},  // the most wins over the least
        {"", 2, milliseconds(2000)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(preparing_delay(c.retry_after, c.max_seconds, now), c.expected)
            << c.retry_after << " " << c.max_seconds;
    }
}

}  // namespace
}  // namespace brenvik::drs

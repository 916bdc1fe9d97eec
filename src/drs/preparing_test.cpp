#include "drs/preparing.h"

#include <gtest/gtest.h>

namespace brenvik::drs {
namespace {

using std::chrono::milliseconds;

TEST(PreparingDelay, TakesTheServersWaitWithinALeastAndTheConfiguredMostAndRefusesTheAbsurd) {
    const auto now = std::chrono::system_clock::from_time_t(1700000000);  // Tue, 14 Nov 2023 22:13:20 GMT
    struct Case {
        const char* retry_after;
        double max_seconds;
        std::optional<milliseconds> expected;  // absent: not asked again
    };
    const Case cases[] = {
        {"", 60, milliseconds(5000)},                                // absent: 5 s
        {"soon", 60, milliseconds(5000)},                            // unreadable: as absent
        {"7", 60, milliseconds(7000)},                               // delta-seconds
        {"0", 60, milliseconds(1000)},                               // no busy loop
        {"Tue, 14 Nov 2023 22:13:30 GMT", 60, milliseconds(10000)},  // a date ahead
        {"Tue, 14 Nov 2023 22:13:20 GMT", 60, std::nullopt},         // now: gone by as it is read
        {"Thu, 01 Jan 1970 00:00:00 GMT", 60, std::nullopt},         // a date in the past
        {"86400", 60, milliseconds(60000)},                          // a day: the most
        {"86401", 60, std::nullopt},                                 // more than a day: absurd
        {"99999999999", 60, std::nullopt},
        {"Wed, 15 Nov 2023 22:13:21 GMT", 60, std::nullopt},         // a day and a second ahead
        {"Fri, 31 Dec 9999 23:59:59 GMT", 60, std::nullopt},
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

#include "net/retry.h"

#include "net/http.h"

#include <gtest/gtest.h>

namespace brenvik::net {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(Retry, OnlyTheStatusesThatSayNotNowAreTransient) {
    for (const long status : {408L, 429L, 500L, 502L, 503L, 504L}) EXPECT_TRUE(is_transient_status(status)) << status;
    for (const long status : {200L, 206L, 400L, 401L, 403L, 404L, 416L, 501L, 505L}) {
        EXPECT_FALSE(is_transient_status(status)) << status;
    }
}

TEST(Retry, RetryAfterIsReadAsSecondsOrAsAnHttpDate) {
    // 2026-12-16 12:00:00 UTC
    const auto now = std::chrono::system_clock::from_time_t(1797422400);
    struct Case {
        const char* value;
        std::optional<milliseconds> wait;
    };
    const Case cases[] = {
        {"0", milliseconds(0)},
        {"7", seconds(7)},
        {" 12 ", seconds(12)},
        {"Wed, 16 Dec 2026 12:00:30 GMT", seconds(30)},
        {"Wed, 16 Dec 2026 11:59:00 GMT", milliseconds(0)},  // a date gone by: no wait
        {"99999999999999999999999", std::chrono::hours(24 * 365)},  // as long as anyone waits; capped later
        {"Fri, 31 Dec 9999 23:59:59 GMT", std::chrono::hours(24 * 365)},  // past the clock's range: likewise
        {"", std::nullopt},
        {"-5", std::nullopt},
        {"1.5", std::nullopt},
        {"soon", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_retry_after(c.value, now), c.wait) << c.value;
}

TEST(Retry, TheWaitIsFullJitterUnderTheCapOrWhatTheServerAsked) {
    const Backoff backoff{0.5, 3};
    std::mt19937_64 random(42);
    for (unsigned k = 1; k <= 8; ++k) {
        const double ceiling_ms = std::min(3000.0, 500.0 * std::exp2(k - 1));
        milliseconds longest(0);
        for (int i = 0; i < 200; ++i) {
            const milliseconds wait = retry_delay(backoff, k, std::nullopt, random);
            EXPECT_GE(wait.count(), 0);
            EXPECT_LE(static_cast<double>(wait.count()), ceiling_ms) << k;
            longest = std::max(longest, wait);
        }
        EXPECT_GT(static_cast<double>(longest.count()), ceiling_ms / 2) << "the waits spread over the range";
    }
    EXPECT_EQ(retry_delay(backoff, 1, seconds(2), random), seconds(2));
    EXPECT_EQ(retry_delay(backoff, 1, seconds(60), random), seconds(3));  // capped
    EXPECT_EQ(retry_delay(Backoff{0, 0}, 5, std::nullopt, random), milliseconds(0));
}

TEST(Retry, AFailureCarriesItsRemedyAndOtherErrorsHaveNone) {
    EXPECT_EQ(remedy_of(HttpError("cut", Remedy::wait)), Remedy::wait);
    EXPECT_EQ(remedy_of(HttpError("refused certificate")), Remedy::none);
    EXPECT_EQ(remedy_of(std::runtime_error("disk full")), Remedy::none);
    const Failure f("busy", Remedy::wait, seconds(3));
    EXPECT_EQ(f.retry_after(), milliseconds(3000));
}

// Only the refusals the caller will cure become failures: a "not now" while an attempt is left, a
// 401 while a new login may follow; every other one stays the caller's to print or answer.
TEST(Retry, ARefusalIsCurableOnlyByWhatTheCallerWillTry) {
    struct Case {
        long status;
        Recoverable recoverable;
        std::optional<Remedy> cure;
    };
    const Case cases[] = {
        {503, {true, false}, Remedy::wait},  {503, {false, true}, std::nullopt},  {429, {true, true}, Remedy::wait},
        {401, {false, true}, Remedy::login}, {401, {true, false}, std::nullopt},  {403, {true, true}, std::nullopt},
        {404, {true, true}, std::nullopt},   {500, {false, false}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        const auto refusal = curable_refusal(c.status, "", c.recoverable, "https://h/x", "DRS object");
        ASSERT_EQ(refusal.has_value(), c.cure.has_value());
        if (!refusal) continue;
        EXPECT_EQ(refusal->remedy(), *c.cure);
        EXPECT_EQ(std::string(refusal->what()),
                  "https://h/x: the DRS object request was refused with HTTP status " + std::to_string(c.status));
        EXPECT_EQ(refusal->retry_after(), std::nullopt);
    }
    EXPECT_EQ(curable_refusal(503, "7", {true, false}, "u", "login")->retry_after(), milliseconds(7000));
}

}  // namespace
}  // namespace brenvik::net

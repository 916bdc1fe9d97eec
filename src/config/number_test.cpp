/*
 * Tests the phrases and admission rules of Bounded, then drives read_whole and read_rate with
 * tables of accepted and refused text. The tables cover the edges of long's range and the limits
 * of multiplying by a rate suffix.
 */
#include "config/number.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string_view>
#include <utility>

namespace brenvik::config {
namespace {

// No `most`, so words ends in "above 0".
constexpr Whole seconds{.least = 1, .unit = "of seconds"};
// A least of 0 with no `most` gives ", 0 or more".
constexpr Whole per_second{.least = 0, .unit = "of bytes a second"};
// An explicit `most` makes words quote a range with "from".
constexpr Decimal delay{.least = 0, .most = 3600, .unit = "of seconds"};

// The words are what the errors of the command line and the configuration say.
TEST(Number, SaysWhatFits) {
    EXPECT_EQ(retry_count.words(), "a whole number from 0 to 100");
    EXPECT_EQ(connection_count.words(), "a whole number from 1 to 16");
    EXPECT_EQ(seconds.words(), "a whole number of seconds above 0");
    EXPECT_EQ(per_second.words(), "a whole number of bytes a second, 0 or more");
    EXPECT_EQ(delay.words(), "a number of seconds from 0 to 3600");
    EXPECT_EQ(retry_count.bounds(), "0 to 100");
    // Shortest forms: "0.5", not "0.500000".
    EXPECT_EQ((Decimal{0.5, 2.25}.bounds()), "0.5 to 2.25");
}

TEST(Number, AdmitsOnlyWhatLiesWithinItsBounds) {
    EXPECT_TRUE(connection_count.admits(1));
    EXPECT_TRUE(connection_count.admits(16));
    EXPECT_FALSE(connection_count.admits(0));
    EXPECT_FALSE(connection_count.admits(17));
    // With no upper bound, `most` is LONG_MAX itself, so LONG_MAX is admitted.
    EXPECT_TRUE(seconds.admits(std::numeric_limits<long>::max()));
    EXPECT_TRUE(delay.admits(0.25));
    EXPECT_FALSE(delay.admits(-0.5));
    // NaN compares false against both bounds.
    EXPECT_FALSE(delay.admits(std::nan("")));
    // HUGE_VAL is positive infinity, above 3600.
    EXPECT_FALSE(delay.admits(HUGE_VAL));
}

TEST(Number, ReadsAWholeNumberOfDigitsAloneWithinItsBounds) {
    // from_chars accepts leading zeros, so "007" reads as 7.
    const std::pair<const char*, long> numbers[] = {{"0", 0}, {"100", 100}, {"007", 7}};
    for (const auto& [text, value] : numbers) EXPECT_EQ(read_whole(text, retry_count), value) << text;
    // "-0" fails the unsigned parse; "18446744073709551615" parses as unsigned long but exceeds
    // the bound.
    for (const char* text : {"101", "-0", "-1", "+1", " 1", "1 ", "", "1.5", "1e2", "0x10", "two", "3x",
                             "99999999999999999999", "18446744073709551615"}) {
        EXPECT_EQ(read_whole(text, retry_count), std::nullopt) << text;
    }
    EXPECT_EQ(read_whole("9223372036854775807", seconds), std::numeric_limits<long>::max());
    // One past LONG_MAX: it fits unsigned long but lies above `most`.
    EXPECT_EQ(read_whole("9223372036854775808", seconds), std::nullopt);
}

// The suffixes are powers of 1024; anything that is not a positive rate the counters hold is refused.
TEST(Number, ReadsARateWithItsSuffix) {
    const std::pair<const char*, long> rates[] = {
        {"1", 1},
        {"1000", 1000},
        {"1k", 1024},
        {"1K", 1024},
        {"20M", 20L << 20},
        {"20m", 20L << 20},
        {"3G", 3L << 30},
        {"3g", 3L << 30},
        {"9223372036854775807", std::numeric_limits<long>::max()},
        {"8589934591G", 8589934591L << 30},
    };
    for (const auto& [text, value] : rates) EXPECT_EQ(read_rate(text), value) << text;
    // "0" and "0k" fail the least of 1 before any scaling; "10kk" strips one 'k' and read_whole
    // refuses "10k".
    const std::string_view refused[] = {"0",  "0k",  "0G",   "-1",  "-1k", "+5",   "",    "k",    "M",
                                        "1T", "1kB", "1KiB", "1 k", " 1k", "1.5M", "1e3", "0x10", "10kk"};
    // "9007199254740992M" parses but is above LONG_MAX / 2^20; "99999999999999999999" overflows
    // unsigned long.
    const std::string_view too_large[] = {"9223372036854775808", "8589934592G", "9007199254740992M",
                                          "99999999999999999999"};
    for (const std::string_view text : too_large) EXPECT_EQ(read_rate(text), std::nullopt) << text;
    for (const std::string_view text : refused) EXPECT_EQ(read_rate(text), std::nullopt) << text;
}

}  // namespace
}  // namespace brenvik::config

#include "drs/if_range.h"

#include <gtest/gtest.h>

namespace brenvik::drs {
namespace {

TEST(IfRange, OnlyAStrongValidatorIsSent) {
    EXPECT_EQ(if_range(""), std::nullopt);
    EXPECT_EQ(if_range("W/\"v1\""), std::nullopt);
    const auto tag = if_range("\"v1\"");
    ASSERT_TRUE(tag);
    EXPECT_EQ(tag->name + ": " + tag->value, "If-Range: \"v1\"");
    const auto date = if_range("Wed, 16 Dec 2026 12:00:00 GMT");
    ASSERT_TRUE(date);
    EXPECT_EQ(date->value, "Wed, 16 Dec 2026 12:00:00 GMT");
}

TEST(IfRange, ValidatorsAreComparedWeakly) {
    struct Case {
        const char* seen;
        const char* begun_with;
        bool contradicts;
    };
    const Case cases[] = {
        {"\"v1\"", "\"v1\"", false},     {"W/\"v1\"", "W/\"v1\"", false}, {"W/\"v1\"", "\"v1\"", false},
        {"\"v1\"", "W/\"v1\"", false},   {"W/\"v2\"", "W/\"v1\"", true},  {"\"v2\"", "\"v1\"", true},
        {"", "\"v1\"", true},            {"\"v1\"", "", false},           {"w/\"v1\"", "\"v1\"", true},
        {"Wed, 16 Dec 2026 12:00:00 GMT", "Wed, 16 Dec 2026 12:00:01 GMT", true},
        {"", "Wed, 16 Dec 2026 12:00:00 GMT", true},  // a 206 confirms the version it continues, or is another
    };
    for (const Case& c : cases) {
        EXPECT_EQ(contradicts(c.seen, c.begun_with), c.contradicts) << c.seen << " against " << c.begun_with;
    }
}

}  // namespace
}  // namespace brenvik::drs

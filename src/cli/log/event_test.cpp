/*
 * Tests Event and its helpers: JSON string escaping and UTF-8 repair, the RFC 3339 time, the shape
 * and member order of a line, and the round trip through the wire form. Outputs are parsed with
 * nlohmann::json as well as compared as text, so each one is checked to be valid JSON.
 */
#include "cli/log/event.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

namespace brenvik::cli::log {
namespace {

using namespace std::chrono_literals;

TEST(LogEvent, StringsAreValidJsonWhateverTheirBytes) {
    const struct {
        std::string text;
        std::string json;
    } cases[] = {
        {"plain.txt", R"("plain.txt")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"line\nend\r\ttab", R"("line\nend\r\ttab")"},
        {std::string("nul\0bel\x07"
                     "esc\x1b"
                     "del\x7f",
                     16),
         R"("nul\u0000bel\u0007esc\u001bdel\u007f")"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
        {"bad \xff end", R"("bad \ufffd end")"},
        {"cut \xe2\x82", R"("cut \ufffd\ufffd")"},
        {"overlong \xc0\xaf", R"("overlong \ufffd\ufffd")"},
        {"surrogate \xed\xa0\x80", R"("surrogate \ufffd\ufffd\ufffd")"},
        {"too high \xf4\x90\x80\x80", R"("too high \ufffd\ufffd\ufffd\ufffd")"},
        {"", R"("")"},
    };
    for (const auto& c : cases) {
        // Names the failing case by its expected JSON.
        SCOPED_TRACE(c.json);
        const std::string json = json_string(c.text);
        EXPECT_EQ(json, c.json);
        EXPECT_TRUE(nlohmann::json::parse(json).is_string());
    }
}

TEST(LogEvent, TimeIsRfc3339InUtcToTheMillisecond) {
    const std::chrono::sys_days day = std::chrono::year{2026} / 12 / 17;
    EXPECT_EQ(rfc3339(day + 22h + 11min + 7s + 123ms), "2026-12-17T22:11:07.123Z");
    // A day alone checks zero padding and the ".000" of whole seconds.
    EXPECT_EQ(rfc3339(std::chrono::sys_days{std::chrono::year{1999} / 1 / 2}), "1999-01-02T00:00:00.000Z");
}

// Whatever a member's text holds, the line is one JSON object with exactly the members put in, so
// a name from the manifest can't add a member, end the line or hide another.
TEST(LogEvent, ALineIsOneObjectWithTheMembersInOrder) {
    // Tries to close the string, add a password member and start a second event on a new line.
    const std::string hostile = "x\",\"password\":\"s3cret\"}\n{\"event\":\"run_end";
    const auto at = std::chrono::sys_days{std::chrono::year{2026} / 1 / 1} + 1s;
    Event event("row_end", at);
    event.add("file_name", hostile)
        .add("bytes", std::uint64_t{18446744073709551615u})
        .add("seconds", 1.25)
        .add("ok", false)
        .raw("md5", "null");
    // Added after the other members, these still come right after "time" and "event".
    event.put_first(Event("").add("row", 3));
    const std::string line = event.line();
    ASSERT_EQ(line.back(), '\n');
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line";
    const auto json = nlohmann::ordered_json::parse(line);
    std::vector<std::string> keys;
    for (const auto& [key, value] : json.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"time", "event", "row", "file_name", "bytes", "seconds", "ok", "md5"}));
    EXPECT_EQ(json["time"], "2026-01-01T00:00:01.000Z");
    EXPECT_EQ(json["event"], "row_end");
    EXPECT_EQ(json["file_name"], hostile);
    EXPECT_EQ(json["bytes"].get<std::uint64_t>(), 18446744073709551615u);
    EXPECT_EQ(json["seconds"], 1.25);
    EXPECT_TRUE(json["md5"].is_null());
}

// What a worker sends comes back as the same line, members holding tabs and line ends included.
TEST(LogEvent, TheWireFormKeepsTheEvent) {
    Event event("retry");
    event.add("cause", "HTTP 503\tfrom\nhost").add("wait", 0.5).add("attempt", 2u);
    const Event back = Event::from_wire(event.wire());
    EXPECT_EQ(back.line(), event.line());
    EXPECT_EQ(back.name(), "retry");
    // from_wire must refuse text that is not a wire form.
    EXPECT_THROW((void)Event::from_wire("no tabs here"), std::invalid_argument);
    EXPECT_EQ(Event("").add("a", 1).object(), R"({"a":1})");
    // An event with no members gives an empty object.
    EXPECT_EQ(Event("").object(), "{}");
}

}  // namespace
}  // namespace brenvik::cli::log

/*
 * Table-driven tests of `parse_reply`: arrays and objects at exactly the depth bound and one level
 * past it, deep or unclosed nesting, and malformed or trailing input. A second table checks
 * `fits_on_the_wire` against header injection, whitespace, NUL, DEL and escape bytes.
 */
#include "api/reply.h"

#include <gtest/gtest.h>

#include <string>

namespace brenvik::api {
namespace {

// `nested(2)` gives "[[]]", a depth of 2.
std::string nested(std::size_t depth, char open = '[', char close = ']') {
    return std::string(depth, open) + std::string(depth, close);
}

// `nested_objects(2)` gives {"a":{"a":1}}, two object levels.
std::string nested_objects(std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += R"({"a":)";
    text += "1";
    text.append(depth, '}');
    return text;
}

TEST(Reply, RefusesNestingDeeperThanTheBoundBeforeBuildingATree) {
    struct Case {
        std::string body;
        ReplyProblem problem;
    };
    // Each kind of nesting is accepted at exactly `max_reply_depth` and refused one level later;
    // the 200,000-deep case inside an object and the unclosed 8,000,000 brackets show that depth
    // is refused before the end of the input is reached.
    const Case cases[] = {
        {R"({"access_token":"t"})", ReplyProblem::none},
        {"[]", ReplyProblem::none},
        {nested(max_reply_depth), ReplyProblem::none},
        {nested_objects(max_reply_depth), ReplyProblem::none},
        {nested(max_reply_depth + 1), ReplyProblem::too_deep},
        {nested_objects(max_reply_depth + 1), ReplyProblem::too_deep},
        {R"({"checksums":)" + nested(200000) + "}", ReplyProblem::too_deep},
        {std::string(8'000'000, '['), ReplyProblem::too_deep},  // never closed: still refused for depth
        {"{", ReplyProblem::not_json},
        {"<html>", ReplyProblem::not_json},
        {"", ReplyProblem::not_json},
        {"[1] trailing", ReplyProblem::not_json},
    };
    for (const Case& c : cases) {
        // Only the first 40 characters are traced, so the megabyte bodies don't flood the failure
        // output.
        SCOPED_TRACE(c.body.substr(0, 40));
        const ParsedReply reply = parse_reply(c.body);
        EXPECT_EQ(reply.problem, c.problem);
        if (c.problem != ReplyProblem::none) {
            // Every refused reply carries a null value.
            EXPECT_TRUE(reply.json.is_null());
        }
    }
    // A successful reply holds the same tree a plain nlohmann parse builds.
    EXPECT_EQ(parse_reply(R"({"a":[1,2]})").json, nlohmann::json::parse(R"({"a":[1,2]})"));
    EXPECT_EQ(describe(ReplyProblem::too_deep), "nests deeper than 256 levels");
}

TEST(Reply, AValueForAHeaderOrAnArgumentHoldsNoControlCharacterNorSpace) {
    struct Case {
        std::string value;
        bool fits;
    };
    // The fitting cases include an empty value and a URL whose space is percent-encoded; the NUL
    // case is built with an explicit length of 6 so the NUL stays inside the string.
    const Case cases[] = {
        {"eyJhbGciOi.abc-_~+/=", true},
        {"", true},
        {"https://s.example/f?X-Sig=a%20b", true},
        {"tok\r\nHost: evil.example", false},
        {"tok\nX: y", false},
        {"tok en", false},
        {"tok\ten", false},
        {std::string("tok\0en", 6), false},
        {"tok\x7f", false},
        {"\x1b[2J", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(fits_on_the_wire(c.value), c.fits);
    }
}

}  // namespace
}  // namespace brenvik::api

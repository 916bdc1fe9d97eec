/*
 * Tests read_bulk_reply on hand-written reply bodies for two ids, a and b, both asking access id
 * https-1. The records and urls helpers use the default Accepted::faulty, while the 202 test
 * passes Accepted::pending itself to compare both modes. The table-driven test checks that each
 * broken shape or ambiguous element faults only the ids it concerns, leaving the other id free to
 * be found. It also checks that every problem text begins with where and the reply's name.
 */
#include "drs/bulk_reply.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace brenvik::drs {
namespace {

using ::testing::HasSubstr;
using Kind = BulkAnswer::Kind;

// These asks are shared by every test; the access ids matter only to the urls helper.
const std::vector<AccessAsk> asks{{"a", "https-1"}, {"b", "https-1"}};
const std::string where = "https://drs.test/objects";

BulkAnswers records(const std::string& body) { return read_bulk_reply(body, BulkReplyKind::records, asks, where); }
BulkAnswers urls(const std::string& body) { return read_bulk_reply(body, BulkReplyKind::urls, asks, where); }

TEST(BulkReplyTest, RecordsAreMatchedByTheirIdAndRefusalsGiveTheirStatus) {
    // "zz" and "other" were not asked for, and summary is an extra member; all three must leave no
    // trace in the answers.
    const BulkAnswers got = records(R"({"resolved_drs_object": [{"id": "b", "name": "B"}, {"id": "zz"}],
        "unresolved_drs_objects": [{"error_code": 403, "object_ids": ["a", "other"]}], "summary": "not read"})");
    ASSERT_EQ(got.size(), 2u);  // nothing for "zz" or "other", which were not asked for
    EXPECT_EQ(got.at("b").kind, Kind::found);
    EXPECT_EQ(got.at("b").value.at("name"), "B");
    EXPECT_EQ(got.at("a").kind, Kind::refused);
    EXPECT_EQ(got.at("a").status, 403);
}

// Where a 202 is waited for, an object unresolved with 202 is pending; elsewhere 202 is no refusal.
TEST(BulkReplyTest, AnErrorCode202IsPendingOnlyWhereA202IsWaitedFor) {
    const std::string body =
        R"({"unresolved_drs_objects": [{"error_code": 202, "object_ids": ["a"]}, {"error_code": "202", "object_ids": ["b"]}]})";
    // Both kinds go through the same unresolved reading, so each must give the same result.
    for (const BulkReplyKind kind : {BulkReplyKind::records, BulkReplyKind::urls}) {
        const BulkAnswers waited = read_bulk_reply(body, kind, asks, where, Accepted::pending);
        EXPECT_EQ(waited.at("a").kind, Kind::pending);
        EXPECT_EQ(waited.at("b").kind, Kind::faulty);  // a text is no status
        const BulkAnswers plain = read_bulk_reply(body, kind, asks, where);
        EXPECT_EQ(plain.at("a").kind, Kind::faulty);
        EXPECT_THAT(plain.at("a").problem, HasSubstr("an error_code that is not an HTTP error status"));
    }
}

TEST(BulkReplyTest, AUrlIsMatchedByItsObjectAndAccessIdBoth) {
    // The first element names a but with access id s3-1, so only the second matches a. b's element
    // has no drs_access_id at all.
    const BulkAnswers got = urls(R"({"resolved_drs_object_access_urls": [
        {"drs_object_id": "a", "drs_access_id": "s3-1", "url": "https://x/wrong"},
        {"drs_object_id": "a", "drs_access_id": "https-1", "url": "https://x/a"},
        {"drs_object_id": "b", "url": "https://x/b"}]})");
    EXPECT_EQ(got.at("a").kind, Kind::found);
    EXPECT_EQ(got.at("a").value.at("url"), "https://x/a");
    EXPECT_EQ(got.at("b").kind, Kind::faulty);  // no access id: not the one asked for
    EXPECT_THAT(got.at("b").problem, HasSubstr("the bulk access reply does not mention DRS object 'b'"));
}

TEST(BulkReplyTest, WhatCanNotBeTrustedMakesTheAnswersItConcernsFaulty) {
    struct Case {
        std::string body;
        std::string a_problem;  // empty: a is found
        std::string b_problem;
    };
    // Each case gives the expected problem text for a and b. The table covers the 300-level
    // nesting past the depth bound, non-list members, an id repeated in either list, an element
    // with no usable id, and error codes that are out of range or non-integral.
    const Case cases[] = {
        {"<html>", "reply is not JSON", "reply is not JSON"},
        {std::string(300, '[') + std::string(300, ']'), "nests deeper", "nests deeper"},
        {"[]", "is not a JSON object", "is not a JSON object"},
        {R"({"resolved_drs_object": "a"})", "\"resolved_drs_object\" is not a list", "is not a list"},
        {R"({"resolved_drs_object": [{"id": "a"}], "unresolved_drs_objects": {}})",
         "\"unresolved_drs_objects\" is not a list", "is not a list"},
        {R"({"resolved_drs_object": [{"id": "a"}, {"id": "a"}, {"id": "b"}]})", "gives DRS object 'a' more than once",
         ""},
        {R"({"resolved_drs_object": [{"id": "a"}, {"id": "b"}],
             "unresolved_drs_objects": [{"error_code": 404, "object_ids": ["b"]}]})",
         "", "gives DRS object 'b' more than once"},
        {R"({"unresolved_drs_objects": [{"error_code": 404, "object_ids": ["a", "a"]}], "resolved_drs_object": [{"id": "b"}]})",
         "more than once", ""},
        {R"({"resolved_drs_object": [{"id": "b"}, {"name": "a"}, {"id": 7}]})", "does not mention DRS object 'a'", ""},
        {R"({"unresolved_drs_objects": [{"error_code": 99, "object_ids": ["a"]}, {"error_code": 4.5e2, "object_ids": ["b"]}]})",
         "an error_code that is not an HTTP error status", "not an HTTP error status"},
        // A refusal is a status from 400 up: a 200 or a 302 there says nothing the row could use.
        {R"({"unresolved_drs_objects": [{"error_code": 200, "object_ids": ["a"]}, {"error_code": 302, "object_ids": ["b"]}]})",
         "an error_code that is not an HTTP error status", "not an HTTP error status"},
        {R"({})", "does not mention", "does not mention"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const BulkAnswers got = records(c.body);
        ASSERT_EQ(got.size(), 2u);
        // An empty expected problem means the id must be found; any other text means it must be
        // faulty and contain that text.
        for (const auto& [id, problem] : {std::pair{"a", c.a_problem}, std::pair{"b", c.b_problem}}) {
            const BulkAnswer& answer = got.at(id);
            if (problem.empty()) {
                EXPECT_EQ(answer.kind, Kind::found) << id;
            } else {
                EXPECT_EQ(answer.kind, Kind::faulty) << id;
                // Whichever check produced it, every problem starts with where and the records
                // reply's name.
                EXPECT_THAT(answer.problem, HasSubstr(where + ": the bulk DRS object reply ")) << id;
                EXPECT_THAT(answer.problem, HasSubstr(problem)) << id;
            }
        }
    }
}

}  // namespace
}  // namespace brenvik::drs

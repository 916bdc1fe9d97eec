#include "drs/drs_object.h"

#include "util/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace brenvik::drs {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

json valid_reply() {
    return {
        {"id", "obj-1"},
        {"description", "a file"},
        {"created_time", "2024-01-01T00:00:00Z"},
        {"mime_type", "text/plain"},
        {"name", "a.txt"},
        {"size", 123},
        {"updated_time", "2024-01-02T00:00:00Z"},
        {"checksums", json::array({{{"type", "md5"}, {"checksum", "abc"}}})},
        {"self_uri", "drs://drs.test/obj-1"},
        {"access_methods", json::array({{{"type", "https"}, {"access_id", "h1"}}})},
        {"aliases", json::array()},  // not part of the record: ignored
    };
}

std::string refusal(const json& reply) {
    return util::testing::error_of<DrsObjectError>([&] { DrsObject{reply}; });
}

TEST(DrsObject, ReadsAllTenMembers) {
    const DrsObject object(valid_reply());
    EXPECT_EQ(object.id, "obj-1");
    EXPECT_EQ(object.description, "a file");
    EXPECT_EQ(object.created_time, "2024-01-01T00:00:00Z");
    EXPECT_EQ(object.mime_type, "text/plain");
    EXPECT_EQ(object.name, "a.txt");
    EXPECT_EQ(object.size, 123u);
    EXPECT_EQ(object.updated_time, "2024-01-02T00:00:00Z");
    EXPECT_EQ(object.checksums, 1u);
    EXPECT_EQ(object.self_uri, "drs://drs.test/obj-1");
    EXPECT_EQ(object.access_methods.size(), 1u);
}

TEST(DrsObject, RefusesEachMissingNullOrWrongKindMember) {
    const char* texts[] = {"id", "description", "created_time", "mime_type", "name", "updated_time", "self_uri"};
    const char* lists[] = {"checksums", "access_methods"};
    struct Bad {
        std::string member;
        json value;  // a discarded value means: leave the member out
        std::string problem;
    };
    std::vector<Bad> cases;
    for (const char* m : texts) {
        cases.push_back({m, json(json::value_t::discarded), "is missing"});
        cases.push_back({m, nullptr, "is null"});
        cases.push_back({m, 5, "must be text, not number"});
        cases.push_back({m, json::array({"x"}), "must be text, not array"});
    }
    for (const char* m : lists) {
        cases.push_back({m, json(json::value_t::discarded), "is missing"});
        cases.push_back({m, nullptr, "is null"});
        cases.push_back({m, "[]", "must be a list, not string"});
        cases.push_back({m, json::object(), "must be a list, not object"});
    }
    cases.push_back({"size", json(json::value_t::discarded), "is missing"});
    cases.push_back({"size", nullptr, "is null"});
    for (const json& bad : {json("12a"), json(12.5), json(-1), json("-1"), json(""), json(" 12"), json("+12"),
                            json("1e3"), json("99999999999999999999999"), json(true), json::array({1})}) {
        cases.push_back({"size", bad, "must be a whole number"});
    }

    for (const Bad& c : cases) {
        json reply = valid_reply();
        if (c.value.is_discarded())
            reply.erase(c.member);
        else
            reply[c.member] = c.value;
        SCOPED_TRACE(c.member + " = " + (c.value.is_discarded() ? "(missing)" : c.value.dump()));
        const std::string message = refusal(reply);
        EXPECT_THAT(message, HasSubstr("member \"" + c.member + "\" " + c.problem));
        // The object is named by its id whenever the reply gives one as text.
        EXPECT_THAT(message, HasSubstr(c.member == "id" ? "DRS object (no id)" : "DRS object 'obj-1'"));
    }
}

TEST(DrsObject, SizeIsAWholeNumberOrItsDecimalText) {
    const std::pair<json, std::uint64_t> cases[] = {
        {0, 0},
        {"0", 0},
        {"123", 123},
        {"00123", 123},
        {12.0, 12},
        {json(18446744073709551615u), 18446744073709551615u},
        {"18446744073709551615", 18446744073709551615u},
    };
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(value.dump());
        json reply = valid_reply();
        reply["size"] = value;
        EXPECT_EQ(DrsObject(reply).size, expected);
    }
}

TEST(DrsObject, RefusesAReplyThatIsNotAnObject) {
    for (const json& reply : {json::array(), json("x"), json(nullptr)}) {
        EXPECT_THAT(refusal(reply), HasSubstr("not a JSON object"));
    }
}

DrsObject with_methods(const json& methods) {
    json reply = valid_reply();
    reply["access_methods"] = methods;
    return DrsObject(reply);
}

TEST(DrsObject, AccessIdOfTheFirstMethodOfTheType) {
    const json s3 = {{"type", "s3"}, {"access_id", "s3-id"}};
    const json https1 = {{"type", "https"}, {"access_id", "first"}};
    const json https2 = {{"type", "https"}, {"access_id", "second"}};
    EXPECT_EQ(with_methods(json::array({s3, https1})).get_access_id_by_type("https"), "first");
    EXPECT_EQ(with_methods(json::array({https1, https2})).get_access_id_by_type("https"), "first");
    EXPECT_EQ(with_methods(json::array({s3, https1})).get_access_id_by_type("s3"), "s3-id");
    EXPECT_EQ(with_methods(json::array({s3})).get_access_id_by_type("https"), std::nullopt);
    EXPECT_EQ(with_methods(json::array({s3, https1})).get_access_id_by_type("HTTPS"), std::nullopt);
    EXPECT_EQ(with_methods(json::array()).get_access_id_by_type("https"), std::nullopt);
    // Methods after the match are not looked at.
    EXPECT_EQ(with_methods(json::array({https1, json::object()})).get_access_id_by_type("https"), "first");
}

TEST(DrsObject, AccessMethodsThatCantBeReadAreNamed) {
    const json https1 = {{"type", "https"}, {"access_id", "first"}};
    struct Bad {
        json methods;
        std::string message;
    };
    const Bad cases[] = {
        {json::array({{{"access_id", "x"}}, https1}), "access_methods[0] has no text member \"type\""},
        {json::array({{{"type", nullptr}}, https1}), "access_methods[0] has no text member \"type\""},
        {json::array({"https", https1}), "access_methods[0] has no text member \"type\""},
        {json::array({{{"type", "s3"}}, {{"type", "https"}}}),
         "access_methods[1] (type \"https\") has no text member \"access_id\""},
        {json::array({{{"type", "https"}, {"access_id", 7}}}),
         "access_methods[0] (type \"https\") has no text member \"access_id\""},
    };
    for (const Bad& c : cases) {
        SCOPED_TRACE(c.methods.dump());
        const DrsObject object = with_methods(c.methods);
        try {
            object.get_access_id_by_type("https");
            ADD_FAILURE() << "no error";
        } catch (const DrsObjectError& e) {
            EXPECT_EQ(e.what(), "DRS object 'obj-1': " + c.message);
        }
    }
}

}  // namespace
}  // namespace brenvik::drs

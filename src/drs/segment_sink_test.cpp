/*
 * Tests SegmentSink against a 100-byte file begun with validator "e1". The fixture's accept
 * records each validator it is given and returns begun_with_. Its store keeps each written piece
 * under its offset, so the tests can see which bytes landed where and whether a refused reply
 * stored anything. The cases cover request headers, accepted and refused reply heads, bodies
 * longer or shorter than the range, weak ETag handling, and ranges without a byte.
 */
#include "drs/segment_sink.h"

#include "drs/drs_error.h"
#include "progress/events.h"
#include "util/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace brenvik::drs {
namespace {

using ::testing::HasSubstr;

// Defaults to the ETag the file was begun with, so a reply is unchanged unless a test passes
// another.
net::ReplyHead partial(std::string content_range, std::string etag = "\"e1\"") {
    net::ReplyHead head;
    head.status = 206;
    head.content_range = std::move(content_range);
    head.etag = std::move(etag);
    return head;
}

// A file of 100 bytes whose download was begun with validator "e1"; stored bytes kept by offset.
class SegmentSinkTest : public ::testing::Test {
protected:
    SegmentSinkTest() {
        target_.target = "out/f";
        target_.where = "https://store/f";
        target_.total = 100;
        // Returns a reference to the fixture's member, so the reference the sink receives stays
        // valid after the call returns.
        target_.accept = [this](const std::string& validator) -> const std::string& {
            accepted_.push_back(validator);
            return begun_with_;
        };
        target_.store = [this](std::uint64_t offset, const char* data, std::size_t size) {
            // A second piece written at the same offset would replace the first; distinct offsets
            // show where each piece went.
            stored_[offset] = std::string(data, size);
        };
    }

    SegmentTarget target_;
    std::string begun_with_ = "\"e1\"";
    std::vector<std::string> accepted_;
    std::map<std::uint64_t, std::string> stored_;
};

TEST_F(SegmentSinkTest, AsksForItsRangeAndStoresItsBytesWhereTheyBelong) {
    SegmentSink sink(target_, {40, 50});
    const auto headers = sink.request_headers("\"e1\"");
    ASSERT_EQ(headers.size(), 2u);
    EXPECT_EQ(headers[0].value, "bytes=40-49");
    EXPECT_EQ(headers[1].name, "If-Range");
    EXPECT_EQ(SegmentSink(target_, {0, 1}).request_headers("").size(), 1u);  // no validator, no If-Range

    std::size_t reported = 0;  // the progress line counts every segment's bytes
    // The lambda captures the local `reported` by reference, so the reporter is removed again once
    // the body has been handled.
    progress::set_reporter([&](std::size_t n) { reported += n; });
    sink.begin(partial("bytes 40-49/100"));
    sink.write("01234", 5);
    sink.write("56789", 5);
    sink.finish();
    progress::set_reporter(nullptr);
    EXPECT_EQ(reported, 10u);
    // next_ advances by 5 with each write, so the second piece lands at offset 45.
    EXPECT_EQ(stored_, (std::map<std::uint64_t, std::string>{{40, "01234"}, {45, "56789"}}));
    EXPECT_EQ(sink.next(), 50u);
    // One begin calls accept exactly once.
    EXPECT_EQ(accepted_, std::vector<std::string>{"\"e1\""});
}

// Every reply that does not fit the range asked for ends the segment before a byte is stored,
// with the remedy that may cure it.
TEST_F(SegmentSinkTest, AReplyThatDoesNotFitTheRangeIsRefused) {
    struct Case {
        const char* what;
        net::ReplyHead head;
        const char* message;
        net::Remedy remedy;
        bool whole;
        bool changed;
    };
    net::ReplyHead whole;
    whole.status = 200;
    net::ReplyHead busy;
    busy.status = 503;
    busy.retry_after = "1";
    net::ReplyHead expired;
    expired.status = 403;
    // Each reply head is refused in begin. "a smaller file" has both a wrong total and wrong
    // bytes, and it shows that the total is checked first, giving no remedy.
    const Case cases[] = {
        {"the whole file", whole, "is not partial content", net::Remedy::none, true, false},
        {"other bytes", partial("bytes 41-50/100"), "is not the bytes 40-49 asked for", net::Remedy::wait, false, false},
        {"fewer bytes", partial("bytes 40-45/100"), "is not the bytes 40-49 asked for", net::Remedy::wait, false, false},
        {"no Content-Range", partial(""), "is not the bytes 40-49 asked for", net::Remedy::wait, false, false},
        {"another total", partial("bytes 40-49/120"), "gives the file's size as 120 bytes, the record as 100",
         net::Remedy::none, false, false},
        {"a smaller file", partial("bytes 40-44/45"), "gives the file's size as 45 bytes, the record as 100",
         net::Remedy::none, false, false},
        {"another version", partial("bytes 40-49/100", "\"e2\""), "the object changed", net::Remedy::none, false,
         true},
        {"another weak version", partial("bytes 40-49/100", "W/\"e2\""), "the object changed", net::Remedy::none,
         false, true},
        {"no validator", partial("bytes 40-49/100", ""), "the object changed", net::Remedy::none, false, true},
        {"busy", busy, "HTTP status 503", net::Remedy::wait, false, false},
        {"expired URL", expired, "HTTP status 403", net::Remedy::new_url, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh sink for each case, so whole_reply and changed reflect only that case.
        SegmentSink sink(target_, {40, 50});
        try {
            sink.begin(c.head);
            // Reached only if begin returned without throwing.
            ADD_FAILURE() << "accepted";
        } catch (const DrsError& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.message));
            EXPECT_THAT(e.what(), HasSubstr("'out/f'"));
            EXPECT_EQ(e.remedy(), c.remedy);
        }
        EXPECT_EQ(sink.whole_reply(), c.whole);
        EXPECT_EQ(sink.changed(), c.changed);
    }
    // begin never stores, so no case may have written anything.
    EXPECT_TRUE(stored_.empty());
}

TEST_F(SegmentSinkTest, ABodyLongerOrShorterThanTheRangeIsRefused) {
    SegmentSink longer(target_, {90, 100});
    longer.begin(partial("bytes 90-99/100"));
    longer.write("0123456", 7);
    // 7 of the 10 bytes are stored and 3 are left, so the 4-byte piece is refused whole.
    const std::string past = util::testing::error_of<DrsError>([&] { longer.write("7890", 4); });
    EXPECT_THAT(past, HasSubstr("more bytes than asked for"));
    EXPECT_EQ(stored_.size(), 1u);  // the byte past the range was not stored

    SegmentSink shorter(target_, {0, 10});
    shorter.begin(partial("bytes 0-9/100"));
    shorter.write("0123", 4);
    EXPECT_THAT(util::testing::error_of<DrsError>([&] { shorter.finish(); }), HasSubstr("ended after 4 of 10 bytes"));
    EXPECT_EQ(shorter.next(), 4u);  // what came is kept: the retry asks for the rest
    EXPECT_EQ(shorter.request_headers("")[0].value, "bytes=4-9");
}

// A weak ETag goes into no If-Range, where it would never match; a reply's ETag is compared weakly
// with the one the file was begun with.
TEST_F(SegmentSinkTest, AWeakETagIsNeverSentAndIsComparedWeakly) {
    const auto headers = SegmentSink(target_, {0, 10}).request_headers("W/\"e1\"");
    ASSERT_EQ(headers.size(), 1u);
    EXPECT_EQ(headers[0].name, "Range");

    // Both pairs share the tag e1, so the weak comparison treats them as the same whatever the W/
    // prefix.
    const std::pair<const char*, const char*> same[] = {{"W/\"e1\"", "W/\"e1\""}, {"\"e1\"", "W/\"e1\""}};
    for (const auto& [seen, begun_with] : same) {
        SCOPED_TRACE(seen);
        begun_with_ = begun_with;
        SegmentSink sink(target_, {0, 10});
        sink.begin(partial("bytes 0-9/100", seen));
        EXPECT_FALSE(sink.changed());
    }
}

TEST_F(SegmentSinkTest, ARangeWithoutAByteIsNeverAskedFor) {
    // {50, 50} holds no byte and {50, 40} runs backwards; either would make request_headers ask
    // for a range ending before it starts.
    EXPECT_THROW(SegmentSink(target_, {50, 50}), std::logic_error);
    EXPECT_THROW(SegmentSink(target_, {50, 40}), std::logic_error);
}

}  // namespace
}  // namespace brenvik::drs

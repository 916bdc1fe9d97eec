#include "drs/segmented_download.h"

#include "drs/drs_error.h"
#include "drs/segment_plan.h"
#include "net/transfers.h"
#include "util/digest.h"
#include "util/digest_thread.h"
#include "util/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <deque>
#include <thread>

namespace brenvik::drs {
namespace {

using ::testing::HasSubstr;
using std::chrono::milliseconds;
constexpr std::uint64_t MiB = 1024 * 1024;

// A request for bytes [first, last], as it was started.
struct Asked {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::string if_range;       // empty: none sent
    std::size_t alongside = 0;  // requests under way as it started
};

// How the fake server answers one request.
struct Reply {
    long status = 206;
    std::string etag = "\"v1\"";
    bool whole = false;                  // the whole file with status 200, not the range
    std::optional<std::uint64_t> bytes;  // the body's bytes sent; all when absent
    std::exception_ptr error;            // the transfer then breaks with it, else ends with `status`
};

using Script = std::function<Reply(std::size_t index, const Asked& asked)>;

net::HttpError reset() { return net::HttpError("https://store.test/f: connection reset", net::Remedy::wait); }

// Plays a scripted reply into the sink of each request started, the oldest under way first, one
// per wait(), as a Transfer does: the head, the body, then the status or the error.
class FakeTransfers : public net::Transfers {
public:
    FakeTransfers(const std::string& content, Script script) : content_(content), script_(std::move(script)) {}

    void start(const net::Request& request, net::Sink& sink, std::size_t tag) override {
        Asked asked_now{0, 0, "", running_.size()};
        for (const net::Header& h : request.headers) {
            if (h.name == "Range") std::sscanf(h.value.c_str(), "bytes=%" SCNu64 "-%" SCNu64, &asked_now.first, &asked_now.last);
            if (h.name == "If-Range") asked_now.if_range = h.value;
        }
        running_.push_back({tag, &sink, asked.size()});
        asked.push_back(asked_now);
        most_at_once = std::max(most_at_once, running_.size());
    }

    void stop_all() override { running_.clear(); }

    std::vector<Ended> wait(milliseconds most) override {
        waits.push_back(most);
        if (running_.empty()) {
            std::this_thread::sleep_for(most);
            return {};
        }
        const Running next = running_.front();
        running_.pop_front();
        return {play(next)};
    }

    std::vector<Asked> asked;
    std::vector<milliseconds> waits;
    std::size_t most_at_once = 0;

private:
    struct Running {
        std::size_t tag;
        net::Sink* sink;
        std::size_t index;
    };

    Ended play(const Running& r) {
        const Asked& a = asked[r.index];
        const Reply reply = script_(r.index, a);
        Ended end{r.tag, reply.status, nullptr};
        try {
            const std::uint64_t first = reply.whole ? 0 : a.first;
            const std::uint64_t count = std::min(reply.bytes.value_or(~0ull), (reply.whole ? content_.size() : a.last + 1) - first);
            net::ReplyHead head;
            head.status = reply.whole ? 200 : reply.status;
            head.etag = reply.etag;
            if (head.status == 206) {
                head.content_range = "bytes " + std::to_string(a.first) + "-" + std::to_string(a.last) + "/" +
                                     std::to_string(content_.size());
            }
            r.sink->begin(head);
            for (std::uint64_t sent = 0; sent < count; sent += 256 * 1024) {
                r.sink->write(content_.data() + first + sent, std::min<std::uint64_t>(256 * 1024, count - sent));
            }
            if (reply.error) std::rethrow_exception(reply.error);
        } catch (...) {
            end = Ended{r.tag, 0, std::current_exception()};
        }
        return end;
    }

    const std::string& content_;
    Script script_;
    std::deque<Running> running_;
};

std::string md5_of(const std::string& bytes) {
    util::Digest md5("md5");
    md5.update(bytes.data(), bytes.size());
    return md5.hex();
}

// A file of five segments (1 MiB each, the last of 100 bytes) for two connections or more.
class SegmentedDownloadTest : public ::testing::Test {
protected:
    SegmentedDownloadTest() {
        for (std::size_t i = 0; i < content_.size(); ++i) content_[i] = static_cast<char>(i * 131 % 251);
    }

    std::string target() const { return scratch_.str() + "/f"; }

    std::string fetch(FakeTransfers& transfers, unsigned connections, const SegmentRetry& retry = {}) {
        util::DigestThread md5("md5");
        const Fetch fetch{&md5, std::nullopt, content_.size()};
        PartFile part = fetch_segmented(transfers, "https://store.test/f?sig=1", target(), fetch,
                                        Segmenting{connections, retry});
        part.commit();
        EXPECT_EQ(md5.hex(), md5_of(content_)) << "the digest is of the file's bytes, in order";
        return util::testing::read_file(target());
    }

    // A partial file begun with `validator`, holding `done` complete.
    void leave_partial_file(const std::string& validator, const std::vector<ByteRange>& done) {
        PartFile part(target(), validator);
        part.begin_segments(content_.size());
        for (const ByteRange& r : done) part.write_at(r.first, content_.data() + r.first, r.size());
        part.mark_done(done);
    }

    static std::vector<ByteRange> ranges(const FakeTransfers& transfers, std::size_t from = 0) {
        std::vector<ByteRange> all;
        for (std::size_t i = from; i < transfers.asked.size(); ++i) all.push_back({transfers.asked[i].first, transfers.asked[i].last + 1});
        return all;
    }

    static std::vector<ByteRange> segments_from(std::uint64_t first) {
        std::vector<ByteRange> all;
        for (std::uint64_t at = first; at < 4 * MiB + 100; at += MiB) all.push_back({at, std::min(at + MiB, 4 * MiB + 100)});
        return all;
    }

    util::testing::ScratchDirectory scratch_{"segments"};
    std::string content_ = std::string(4 * MiB + 100, '\0');
};

Script always_whole_ranges() {
    return [](std::size_t, const Asked&) { return Reply{}; };
}

// One request until a reply shows that the server gives ranges, then never more at once than
// the connections allowed (nor than the segments left); each segment asked for once.
TEST_F(SegmentedDownloadTest, AsksForEachSegmentOnceNeverOverTheConnectionLimit) {
    const struct {
        unsigned connections;
        std::size_t most_at_once;
    } cases[] = {{2, 2}, {3, 3}, {8, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.connections);
        FakeTransfers transfers(content_, always_whole_ranges());
        EXPECT_EQ(fetch(transfers, c.connections), content_);
        EXPECT_EQ(ranges(transfers), segments_from(0));
        EXPECT_EQ(transfers.most_at_once, c.most_at_once);
        EXPECT_EQ(transfers.asked[1].alongside, 0u);  // asked for once the first had ended
        EXPECT_EQ(transfers.asked[0].if_range, "");   // no version known yet
        for (std::size_t i = 1; i < transfers.asked.size(); ++i) EXPECT_EQ(transfers.asked[i].if_range, "\"v1\"");
    }
}

TEST_F(SegmentedDownloadTest, AFileWithoutBytesIsNoRangesAndNothingIsAskedFor) {
    content_.clear();
    FakeTransfers transfers(content_, always_whole_ranges());
    const Fetch fetch{nullptr, std::nullopt, 0};
    EXPECT_THROW(fetch_segmented(transfers, "https://store.test/f", target(), fetch, Segmenting{4, {}}), NoRanges);
    EXPECT_TRUE(transfers.asked.empty());
}

// The complete ranges of a partial file left by an earlier run are never asked for again.
TEST_F(SegmentedDownloadTest, ACompleteRangeOfAPartialFileIsNeverAskedForAgain) {
    leave_partial_file("\"v1\"", {{0, MiB}, {2 * MiB, 3 * MiB}});
    FakeTransfers transfers(content_, always_whole_ranges());
    EXPECT_EQ(fetch(transfers, 3), content_);
    EXPECT_EQ(ranges(transfers), (std::vector<ByteRange>{{MiB, 2 * MiB}, {3 * MiB, 4 * MiB}, {4 * MiB, 4 * MiB + 100}}));
    for (const Asked& a : transfers.asked) EXPECT_EQ(a.if_range, "\"v1\"");
}

// A segment that broke after some bytes keeps them: only its rest is asked for again, once the
// retry's wait is over (the loop wakes for it).
TEST_F(SegmentedDownloadTest, AFailedRangeIsPutBackAndItsRestAskedForAfterTheRetrysWait) {
    FakeTransfers transfers(content_, [](std::size_t index, const Asked&) {
        Reply reply;
        if (index == 2) {
            reply.bytes = 1000;
            reply.error = std::make_exception_ptr(reset());
        }
        return reply;
    });
    std::vector<std::string> retried;
    const SegmentRetry retry = [&](const std::exception& e) -> std::optional<milliseconds> {
        retried.emplace_back(e.what());
        return milliseconds(30);
    };
    EXPECT_EQ(fetch(transfers, 2, retry), content_);
    ASSERT_EQ(retried, std::vector<std::string>{"https://store.test/f: connection reset"});
    std::vector<ByteRange> expected = segments_from(0);
    expected.push_back({2 * MiB + 1000, 3 * MiB});
    std::vector<ByteRange> asked = ranges(transfers);
    std::sort(asked.begin(), asked.end(), [](ByteRange a, ByteRange b) { return a.first < b.first; });
    std::sort(expected.begin(), expected.end(), [](ByteRange a, ByteRange b) { return a.first < b.first; });
    EXPECT_EQ(asked, expected);
    EXPECT_TRUE(std::any_of(transfers.waits.begin(), transfers.waits.end(), [](milliseconds w) { return w <= milliseconds(30); }));
}

// A segment whose bytes all arrived is complete, however its reply ended: its empty rest is never
// asked for, nor retried.
TEST_F(SegmentedDownloadTest, AnEmptyRestIsNeverAskedFor) {
    FakeTransfers transfers(content_, [](std::size_t index, const Asked&) {
        Reply reply;
        if (index == 1) reply.error = std::make_exception_ptr(reset());
        return reply;
    });
    std::size_t retried = 0;
    const SegmentRetry retry = [&](const std::exception&) -> std::optional<milliseconds> {
        ++retried;
        return milliseconds(0);
    };
    EXPECT_EQ(fetch(transfers, 2, retry), content_);
    EXPECT_EQ(ranges(transfers), segments_from(0));
    EXPECT_EQ(retried, 0u);
}

// A failure ends the download, the partial file kept and named, when the retry gives no more
// attempts, when there is no retry, and when time would not help.
TEST_F(SegmentedDownloadTest, AFailureWithNoAttemptLeftEndsTheDownloadKeepingWhatArrived) {
    const SegmentRetry none_left = [](const std::exception&) { return std::optional<milliseconds>(); };
    const SegmentRetry never_asked = [](const std::exception&) -> std::optional<milliseconds> {
        ADD_FAILURE() << "a failure that time does not cure is not retried";
        return milliseconds(0);
    };
    const struct {
        const char* name;
        net::HttpError error;
        SegmentRetry retry;
    } cases[] = {
        {"no attempt left", reset(), none_left},
        {"no retry", reset(), {}},
        {"no remedy", net::HttpError("https://store.test/f: certificate refused"), never_asked},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(scratch_.path());
        std::filesystem::create_directories(scratch_.path());
        FakeTransfers transfers(content_, [&](std::size_t index, const Asked&) {
            Reply reply;
            if (index == 1) {
                reply.bytes = 1000;
                reply.error = std::make_exception_ptr(c.error);
            }
            return reply;
        });
        const Fetch fetch{nullptr, std::nullopt, content_.size()};
        const std::string message = util::testing::error_of<DrsError>(
            [&] { fetch_segmented(transfers, "https://store.test/f", target(), fetch, Segmenting{2, c.retry}); });
        EXPECT_THAT(message, HasSubstr(c.error.what()));
        EXPECT_THAT(message, HasSubstr("what arrived is kept in '" + target() + ".part'"));
        EXPECT_EQ(transfers.asked.size(), 3u);  // nothing asked for after the failure
        const std::optional<PartFile> kept = PartFile::leftover(target(), content_.size(), Resume::in_ranges);
        ASSERT_TRUE(kept && kept->segments());
        EXPECT_EQ(kept->segments()->done.ranges(), (std::vector<ByteRange>{{0, MiB + 1000}}));
    }
}

// A 429 or 503 to a request started beside others says the server takes fewer connections: the
// download goes on with those it took, asking for the range again, not counting an attempt.
TEST_F(SegmentedDownloadTest, ARefusalOfAnotherConnectionLowersTheConnectionCount) {
    for (const long status : {429L, 503L}) {
        SCOPED_TRACE(status);
        std::filesystem::remove_all(scratch_.path());
        std::filesystem::create_directories(scratch_.path());
        FakeTransfers transfers(content_, [&](std::size_t index, const Asked&) {
            Reply reply;
            if (index == 2) reply.status = status;
            return reply;
        });
        const SegmentRetry never = [](const std::exception&) -> std::optional<milliseconds> {
            ADD_FAILURE() << "a refused extra connection is no failure";
            return std::nullopt;
        };
        EXPECT_EQ(fetch(transfers, 4, never), content_);
        // The first alone; then four at once; the refused one ends with two others left running.
        ASSERT_EQ(transfers.asked.size(), 6u);
        EXPECT_EQ(transfers.asked[2].alongside, 1u);
        EXPECT_EQ(ranges(transfers, 5), (std::vector<ByteRange>{{2 * MiB, 3 * MiB}}));
        EXPECT_EQ(transfers.asked[5].alongside, 1u);  // at most two at once from then on
    }
}

// A refusal of the only request under way is a failure like another: retried after its wait.
TEST_F(SegmentedDownloadTest, ARefusalOfTheOnlyRequestIsRetried) {
    FakeTransfers transfers(content_, [](std::size_t index, const Asked&) {
        Reply reply;
        if (index == 0) reply.status = 503;
        return reply;
    });
    std::size_t retried = 0;
    const SegmentRetry retry = [&](const std::exception&) -> std::optional<milliseconds> {
        ++retried;
        return milliseconds(0);
    };
    EXPECT_EQ(fetch(transfers, 4, retry), content_);
    EXPECT_EQ(retried, 1u);
    ASSERT_GE(transfers.asked.size(), 2u);
    EXPECT_EQ(ranges(transfers, 1).front(), (ByteRange{0, MiB}));
    EXPECT_EQ(transfers.asked[1].alongside, 0u);  // still one at a time: no range was given yet
}

TEST_F(SegmentedDownloadTest, AWholeFileForTheFirstRangeIsNoRangesWithNothingWritten) {
    FakeTransfers transfers(content_, [](std::size_t, const Asked&) {
        Reply reply;
        reply.whole = true;
        return reply;
    });
    const Fetch fetch{nullptr, std::nullopt, content_.size()};
    EXPECT_THROW(fetch_segmented(transfers, "https://store.test/f", target(), fetch, Segmenting{4, {}}), NoRanges);
    EXPECT_EQ(transfers.asked.size(), 1u);
    EXPECT_FALSE(PartFile::leftover(target()));
    EXPECT_FALSE(std::filesystem::exists(target()));
}

// A whole file sent against the If-Range of a partial file: the object changed since, so the file
// is fetched again from nothing, its old bytes discarded.
TEST_F(SegmentedDownloadTest, AWholeFileAgainstIfRangeStartsTheFileOver) {
    leave_partial_file("\"v0\"", {{0, MiB}});
    FakeTransfers transfers(content_, [](std::size_t index, const Asked&) {
        Reply reply;
        reply.whole = index == 0;
        return reply;
    });
    EXPECT_EQ(fetch(transfers, 2), content_);
    EXPECT_EQ(transfers.asked[0].first, MiB);
    EXPECT_EQ(transfers.asked[0].if_range, "\"v0\"");
    EXPECT_EQ(ranges(transfers, 1), segments_from(0));
    EXPECT_EQ(transfers.asked[1].if_range, "");
    EXPECT_EQ(transfers.asked[1].alongside, 0u);
}

// A new validator in the middle of the download: what is held is of another version, so the file
// starts over from nothing, once; a second change ends the download.
TEST_F(SegmentedDownloadTest, AChangedObjectStartsTheFileOverOnce) {
    // Two connections: the first alone, then two at once; the third request sees version 2.
    FakeTransfers transfers(content_, [](std::size_t index, const Asked&) {
        Reply reply;
        if (index >= 2) reply.etag = "\"v2\"";
        return reply;
    });
    EXPECT_EQ(fetch(transfers, 2), content_);
    ASSERT_EQ(transfers.asked.size(), 9u);  // four, then the five segments again
    EXPECT_EQ(ranges(transfers, 4), segments_from(0));
    EXPECT_EQ(transfers.asked[4].if_range, "");
    EXPECT_EQ(transfers.asked[4].alongside, 0u);
    for (std::size_t i = 5; i < 9; ++i) EXPECT_EQ(transfers.asked[i].if_range, "\"v2\"");

    std::filesystem::remove(target());
    FakeTransfers twice(content_, [](std::size_t index, const Asked&) {
        Reply reply;
        reply.etag = index < 2 ? "\"v1\"" : index < 6 ? "\"v2\"" : "\"v3\"";
        return reply;
    });
    const Fetch fetch{nullptr, std::nullopt, content_.size()};
    EXPECT_THAT(util::testing::error_of<DrsError>(
                    [&] { fetch_segmented(twice, "https://store.test/f", target(), fetch, Segmenting{2, {}}); }),
                HasSubstr("the object changed since the file was begun"));
}

TEST(SegmentSize, SeveralSegmentsAConnectionWithinOneAndThirtyTwoMebibytes) {
    EXPECT_EQ(segment_size(100, 4), MiB);
    EXPECT_EQ(segment_size(256 * MiB, 4), 16 * MiB);
    EXPECT_EQ(segment_size(256 * MiB, 0), 32 * MiB);  // no connection counts as one
    EXPECT_EQ(segment_size(100000 * MiB, 2), 32 * MiB);
}

TEST(SegmentPlan, CutsTheGapsAsAskedAndAsksForARangeHandedBackFirst) {
    SegmentPlan plan(10);
    RangeSet done;
    done.add({10, 20});
    plan.plan(done, 45);
    EXPECT_EQ(plan.next(), (ByteRange{0, 10}));
    EXPECT_EQ(plan.next(), (ByteRange{20, 30}));
    plan.hand_back({5, 7});
    EXPECT_EQ(plan.next(), (ByteRange{5, 7}));
    EXPECT_EQ(plan.next(), (ByteRange{30, 40}));
    EXPECT_EQ(plan.next(), (ByteRange{40, 45}));
    EXPECT_FALSE(plan.more_to_ask());
}

TEST(SegmentPlan, AWaitingRangeComesBackOnlyWhenItsTimeHasComeTheEarliestInTheFileFirst) {
    SegmentPlan plan(10);
    plan.plan(RangeSet{}, 0);
    const auto t0 = SegmentPlan::Clock::now();
    EXPECT_EQ(plan.next_wake(t0, milliseconds(200)), milliseconds(200));
    plan.wait(t0 + milliseconds(50), {30, 40});
    plan.wait(t0 + milliseconds(20), {10, 20});
    EXPECT_EQ(plan.next_wake(t0, milliseconds(200)), milliseconds(20));
    EXPECT_EQ(plan.next_wake(t0 + milliseconds(60), milliseconds(200)), milliseconds(0));
    plan.wake(t0 + milliseconds(19));
    EXPECT_FALSE(plan.more_to_ask());
    plan.wake(t0 + milliseconds(50));
    EXPECT_FALSE(plan.waiting());
    EXPECT_EQ(plan.next(), (ByteRange{10, 20}));
    EXPECT_EQ(plan.next(), (ByteRange{30, 40}));
    plan.wait(t0, {0, 5});
    plan.plan(RangeSet{}, 0);  // planned anew: nothing waits
    EXPECT_FALSE(plan.waiting());
}

}  // namespace
}  // namespace brenvik::drs

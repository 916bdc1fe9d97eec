// A large DRS file over several connections at once: byte ranges written at their places into one
// .part, whose record of complete ranges lets a failed or killed run resume only what is missing.
// Nothing is ever assembled from bytes the server did not send for that place.

#include "process_watch.h"
#include "site.h"

#include <csignal>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace brenvik::e2e {
namespace {

constexpr std::uint64_t mib = 1 << 20;
constexpr std::uint64_t size = 8 * mib;

// Files from 1 MiB up are fetched in ranges; segments are then 1 MiB.
InstallOptions segmented(const std::string& retry_delay = "0.02") {
    InstallOptions options = install_options();
    options.http_extra = "  segment-min-size: 1048576\n  retry-delay: " + retry_delay +
                         "\n  retry-max-delay: " + retry_delay + "\n";
    return options;
}

class Segmented : public DrsRun {
protected:
    explicit Segmented(portal::PortalOptions portal_options = {}) : DrsRun(segmented(), std::move(portal_options)) {}
};

// "bytes=a-b" as [a, b + 1); anything else as absent.
std::optional<std::pair<std::uint64_t, std::uint64_t>> asked(const portal::RecordedRequest& request) {
    const auto range = request.header("Range");
    unsigned long long first = 0;
    unsigned long long last = 0;
    char end = 0;
    if (!range || std::sscanf(range->c_str(), "bytes=%llu-%llu%c", &first, &last, &end) != 2) return std::nullopt;
    return std::make_pair(first, last + 1);
}

// Bytes asked for by the ranged requests answered 206, summed.
std::uint64_t bytes_asked(const std::vector<portal::RecordedRequest>& requests) {
    std::uint64_t sum = 0;
    for (const auto& r : requests) {
        if (const auto range = asked(r); range && r.status == 206) sum += range->second - range->first;
    }
    return sum;
}

// Paced, as out there. Unpaced over loopback, one connection can be quick enough to serve every
// segment before another connection is up, and libcurl then hands them all to it. Pacing also
// puts the other segments under way well before a cut of the first one: otherwise the cut may
// come with the first reply's headers, and its retry may go out first.
class PacedSegmented : public Segmented {
protected:
    static portal::PortalOptions paced() {
        portal::PortalOptions options;
        options.rate_limit = 4 * mib;
        return options;
    }
    PacedSegmented() : Segmented(paced()) {}
};

TEST_F(PacedSegmented, ASegmentedDownloadEqualsOneOverASingleConnection) {
    const FileSpec file = add(portal::generated_file("seg", size, 5));
    const Result one = run({row(file)}, {"--checksum", "--connections", "1"}, "one");
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(downloads("seg").size(), 1u);
    portal.clear_requests();

    const Result four = run({row(file)}, {"--checksum", "--connections", "4"});
    EXPECT_EQ(four.status, 0) << four.err;
    EXPECT_TRUE(contains(four.out, report("seg", "seg", "Successful")));
    EXPECT_EQ(read_file(output() / "seg"), read_file(install.work_dir() / "one" / "seg"));
    EXPECT_EQ(tree(output()), std::set<std::string>{"seg"});
    const auto seen = downloads("seg");
    EXPECT_EQ(seen.size(), 8u);  // 1 MiB each
    std::set<int> connections;
    for (const auto& r : seen) {
        EXPECT_TRUE(asked(r)) << r.header("Range").value_or("(none)");
        EXPECT_EQ(r.status, 206);
        connections.insert(static_cast<int>(r.connection));
    }
    EXPECT_EQ(bytes_asked(seen), size);  // every byte once
    EXPECT_GT(connections.size(), 1u);
    EXPECT_LE(connections.size(), 4u);
}

TEST_F(Segmented, AServerIgnoringRangesGetsOneConnection) {
    const FileSpec file = add(portal::generated_file("whole", size, 6));
    portal.add_fault(Fault::ignore_range());
    const Result result = run({row(file)}, {"--checksum", "--connections", "4"});

    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(file_md5(output() / "whole"), portal::md5_of(file));
    const auto seen = downloads("whole");
    ASSERT_EQ(seen.size(), 2u);  // the first range, answered whole and dropped; then the file
    EXPECT_TRUE(asked(seen[0]));
    EXPECT_EQ(seen[1].header("Range"), std::nullopt);
}

TEST_F(PacedSegmented, ACutSegmentIsRetriedFromWhereItStoppedWhileTheOthersGoOn) {
    const FileSpec file = add(portal::generated_file("cut", size, 7));
    portal.add_fault(Fault::break_after(mib / 2).limit(1));  // the first request: the first segment
    const Result result = run({row(file)}, {"--checksum", "--connections", "4", "--retries", "2"});

    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(file_md5(output() / "cut"), portal::md5_of(file));
    EXPECT_TRUE(contains(result.err, "retry 1 of 2")) << result.err;
    const auto seen = downloads("cut");
    ASSERT_EQ(seen.size(), 9u);
    EXPECT_EQ(seen.front().header("Range"), "bytes=0-1048575");
    const auto again = std::find_if(seen.begin(), seen.end(),
                                    [](const auto& r) { return r.header("Range") == "bytes=524288-1048575"; });
    ASSERT_NE(again, seen.end()) << "only the rest of the cut segment is asked for again";
    EXPECT_GT(again - seen.begin(), 1) << "the other segments did not wait for it";
    EXPECT_EQ(bytes_asked(seen), size + mib / 2);
}

// A reply that does not fit what was asked (other bytes, or fewer) is never written where it does
// not belong, nor taken for the segment: the range is asked for again, and without retries the file
// fails naming why.
TEST_F(Segmented, AWrongContentRangeIsAskedForAgainOrFailsTheFile) {
    struct Case {
        const char* retries;
        int status;
        Fault fault;
    };
    const Case cases[] = {{"2", 0, Fault::wrong_content_range(1000)},
                          {"0", 1, Fault::wrong_content_range(1000)},
                          {"2", 0, Fault::short_range(1000)},
                          {"0", 1, Fault::short_range(1000)}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.retries) + " " + portal::to_string(c.fault.kind));
        const std::string id = "lie" + std::to_string(++n);
        const FileSpec file = add(portal::generated_file(id, size, 8));
        portal.add_fault(Fault(c.fault).for_id(id).limit(1));
        const Result result = run({row(file)}, {"--checksum", "--connections", "4", "--retries", c.retries});

        EXPECT_EQ(result.status, c.status) << result.err;
        if (c.status == 0) {
            EXPECT_EQ(file_md5(output() / id), portal::md5_of(file));
        } else {
            EXPECT_TRUE(contains(result.err, id + " (" + id + "): download of '")) << result.err;
            EXPECT_TRUE(contains(result.err, "is not the bytes 0-1048575 asked for")) << result.err;
            EXPECT_FALSE(fs::exists(output() / id));
        }
    }
}

TEST_F(Segmented, ARecordSizeThatDisagreesWithTheServerFailsTheFileNamingBoth) {
    for (const std::int64_t off : {-1, 1}) {
        const std::string id = off < 0 ? "short" : "long";
        const FileSpec file = add(portal::generated_file(id, size, 9));
        const std::uint64_t claimed = size + static_cast<std::uint64_t>(off);
        portal.add_fault(Fault::set_member(Route::drs_object, "size", claimed).for_id(id));
        const Result result = run({row(file)}, {"--checksum", "--connections", "4", "--retries", "2"});

        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_TRUE(contains(result.err, "the server gives the file's size as " + std::to_string(size) +
                                             " bytes, the record as " + std::to_string(claimed)))
            << result.err;
        EXPECT_FALSE(fs::exists(output() / id));
        EXPECT_FALSE(contains(result.err, "retry")) << "no wait cures it";
    }
}

// The record's size is the server's to confirm: a huge one costs no memory up front, whatever it
// says, and the first reply's other total fails the file naming both. The worker is kept alive by
// a last row that stalls, so that its peak is read after the huge rows.
TEST_F(Segmented, AHugeRecordSizeTakesNoMemoryAndTheFirstReplyFailsItNamingBothSizes) {
    const std::uint64_t huge[] = {1'000'000'000'000'000ull, 9'223'372'036'854'775'807ull};
    std::vector<Row> rows;
    for (const std::uint64_t claimed : huge) {
        const FileSpec file = add(portal::generated_file("huge" + std::to_string(rows.size()), size, 12));
        portal.add_fault(Fault::set_member(Route::drs_object, "size", claimed).for_id(file.id));
        rows.push_back(row(file));
    }
    const FileSpec hold = add(portal::text_file("hold", "held until the stall time-out"));
    portal.add_fault(Fault::stall_after(1).for_id("hold"));
    rows.push_back(row(hold));
    // Should the plan ever grow with the size again, the limit ends the worker, not the machine.
    std::vector<std::string> command = args(rows, {"--connections", "4", "--processes", "1"});
    fs::path program = install.binary();
    if (!sanitized && fs::exists("/usr/bin/prlimit")) {
        command.insert(command.begin(), {"--as=1073741824", "--", install.binary().string()});
        program = "/usr/bin/prlimit";
    }
    const WatchedRun run = watch_to_end(start(program, command, RunOptions{install.work_dir(), 90s, {}}), 20ms, 90s);
    const Result& result = run.result;

    EXPECT_EQ(result.status, 1) << result.err;
    for (std::size_t i = 0; i < 2; ++i) {
        const std::string id = "huge" + std::to_string(i);
        EXPECT_TRUE(contains(failure_line(result.err, id, id), "the server gives the file's size as " +
                                                                   std::to_string(size) + " bytes, the record as " +
                                                                   std::to_string(huge[i])))
            << result.err;
        EXPECT_FALSE(fs::exists(output() / id));
        EXPECT_EQ(downloads(id).size(), 1u);  // the first range's reply decides
    }
    EXPECT_FALSE(failure_line(result.err, "hold", "hold").empty()) << result.err;
    ASSERT_EQ(run.seen.workers_seen.size(), 1u);
    std::cout << "[ figures  ] peak resident: worker " << run.seen.worker.peak_kib << " KiB, main "
              << run.seen.main.peak_kib << " KiB\n";
    EXPECT_LT(run.seen.worker.peak_kib, 64 * 1024 * memory_scale);
}

// A weak ETag never goes into an If-Range (it would never match, and every range would come
// whole): the ranges go without one, and each reply's ETag is compared weakly with the first.
// Fetched at once, and resumed from the .part of a download that was cut at half the file.
TEST_F(PacedSegmented, AStoreWithWeakETagsIsFetchedInRangesWithoutIfRange) {
    FileSpec generated = portal::generated_file("weak", size, 13);
    generated.weak_etag = true;
    const FileSpec file = add(generated);
    const auto check = [&](const Result& result, std::uint64_t expected_bytes) {
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(file_md5(output() / "weak"), portal::md5_of(file));
        const auto seen = downloads("weak");
        for (const auto& r : seen) {
            EXPECT_EQ(r.header("If-Range"), std::nullopt) << r.header("If-Range").value_or("");
            EXPECT_EQ(r.status, 206);
        }
        EXPECT_EQ(bytes_asked(seen), expected_bytes);
    };
    check(run({row(file)}, {"--checksum", "--connections", "4"}), size);

    fs::remove(output() / "weak");
    portal.add_fault(Fault::break_at_percent(50).limit(1));
    ASSERT_EQ(run({row(file)}, {"--checksum", "--connections", "1"}).status, 1);
    ASSERT_TRUE(contains(read_file(output() / "weak.part.state"), "W/"));
    portal.clear_faults();
    portal.clear_requests();
    check(run({row(file)}, {"--checksum", "--connections", "4"}), size / 2);
}

// Every segment's reply breaks after its last byte (a proxy that drops the connection before the
// reply's end): each segment is complete, no empty or backwards range is asked for, and the file
// is fetched once, with or without retries.
TEST_F(Segmented, ASegmentWhoseReplyBreaksAfterItsLastByteIsComplete) {
    int n = 0;
    for (const char* retries : {"0", "2"}) {
        SCOPED_TRACE(retries);
        const std::string id = "end" + std::to_string(++n);
        const FileSpec file = add(portal::generated_file(id, size, 14));
        portal.add_fault(Fault::cut_after_body().for_id(id));
        const Result result = run({row(file)}, {"--checksum", "--connections", "4", "--retries", retries});

        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(file_md5(output() / id), portal::md5_of(file));
        const auto seen = downloads(id);
        for (const auto& r : seen) {
            const auto range = asked(r);
            ASSERT_TRUE(range) << r.header("Range").value_or("(none)");
            EXPECT_LT(range->first, range->second) << *r.header("Range");
        }
        EXPECT_EQ(seen.size(), 8u);
        EXPECT_EQ(bytes_asked(seen), size);
    }
}

// A range whose 206 names no version (neither ETag nor Last-Modified, an If-Range ignored) does not
// continue the version the partial file holds: after the object changed, such replies are another
// version's bytes, so the download starts over once, never splicing the two. Without --checksum,
// which would catch it.
TEST_F(Segmented, RangesThatNameNoVersionAreNeverSplicedOntoAnother) {
    for (const bool weak : {false, true}) {
        SCOPED_TRACE(weak ? "weak ETag" : "strong ETag");
        const std::string id = weak ? "bare-weak" : "bare";
        FileSpec generated = portal::generated_file(id, size, 15);
        generated.weak_etag = weak;
        FileSpec file = add(generated);
        portal.add_fault(Fault::break_at_percent(50));
        ASSERT_EQ(run({row(file)}, {"--connections", "4"}).status, 1);
        ASSERT_TRUE(contains(read_file(output() / (id + ".part.state")), "\nsegments "));
        portal.clear_faults();
        FileSpec other = portal::generated_file(id, size, 16);
        other.weak_etag = weak;
        file = portal.replace_file(other);
        portal.add_fault(Fault::unvalidated_range());
        const Result result = run({row(file)}, {"--connections", "4", "--verify_size"});

        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(file_md5(output() / id), portal::md5_of(file));
        EXPECT_FALSE(fs::exists(output() / (id + ".part.state")));
        portal.clear_faults();
    }
}

// What one kind of download left, the other goes on from: a one-connection .part is resumed in
// ranges after its end, and a segmented one over one connection after its complete beginning.
TEST_F(Segmented, APartialFileIsResumedWhateverTheNumberOfConnections) {
    const FileSpec file = add(portal::generated_file("both", size, 11));
    portal.add_fault(Fault::break_at_percent(50).limit(1));
    ASSERT_EQ(run({row(file)}, {"--checksum", "--connections", "1"}).status, 1);
    ASSERT_EQ(fs::file_size(output() / "both.part"), size / 2);
    portal.clear_faults();
    portal.clear_requests();

    const Result segmented = run({row(file)}, {"--checksum", "--connections", "4"});
    EXPECT_EQ(segmented.status, 0) << segmented.err;
    EXPECT_EQ(file_md5(output() / "both"), portal::md5_of(file));
    auto seen = downloads("both");
    EXPECT_EQ(bytes_asked(seen), size / 2);
    for (const auto& r : seen) EXPECT_GE(asked(r).value_or(std::make_pair(0ull, 0ull)).first, size / 2);

    fs::remove(output() / "both");
    portal.add_fault(Fault::break_at_percent(50));  // every range that reaches the middle: no retries
    ASSERT_EQ(run({row(file)}, {"--checksum", "--connections", "4"}).status, 1);
    ASSERT_TRUE(contains(read_file(output() / "both.part.state"), "\nsegments "));
    portal.clear_faults();
    portal.clear_requests();

    const Result single = run({row(file)}, {"--checksum", "--connections", "1"});
    EXPECT_EQ(single.status, 0) << single.err;
    EXPECT_EQ(file_md5(output() / "both"), portal::md5_of(file));
    seen = downloads("both");
    ASSERT_EQ(seen.size(), 1u);
    const std::string range = seen[0].header("Range").value_or("(none)");
    EXPECT_TRUE(range.starts_with("bytes=") && range.ends_with("-") && range != "bytes=0-") << range;
    EXPECT_FALSE(fs::exists(output() / "both.part.state"));
}

// A partial file whose mark records every range (a mismatch that kept the user's file, a kill
// after the last range) is not the file until the server says so: its last byte is asked for
// again with its version, and a changed object is fetched anew, never the old bytes put in place.
TEST_F(Segmented, AWholeSegmentedPartialFileIsConfirmedBeforeItIsPutInPlace) {
    for (const bool changed : {false, true}) {
        SCOPED_TRACE(changed ? "the object changed" : "the same object");
        const std::string id = changed ? "whole-changed" : "whole-same";
        FileSpec file = add(portal::generated_file(id, size, 17));
        fs::create_directories(output());
        install.write_file(output() / id, "the user's own file");
        ASSERT_EQ(run({row(file, std::string(32, '0'))}, {"--checksum", "--connections", "4"}).status, 1);
        ASSERT_EQ(fs::file_size(output() / (id + ".part")), size);
        ASSERT_TRUE(contains(read_file(output() / (id + ".part.state")), "\nsegments "));
        if (changed) file = portal.replace_file(portal::generated_file(id, size, 18));
        portal.clear_requests();

        const Result result = run({row(file)}, {"--connections", "4", "--results", "results.tsv"});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(file_md5(output() / id), portal::md5_of(file));
        const auto seen = downloads(id);
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen[0].header("Range").value_or("(none)"), "bytes=" + std::to_string(size - 1) + "-" +
                                                                   std::to_string(size - 1));
        if (!changed) {
            EXPECT_EQ(bytes_asked(seen), 1u);
        }
        EXPECT_FALSE(fs::exists(output() / (id + ".part")));
    }
}

// A segmented partial file longer than the file its mark is for holds bytes that are not the
// file's: it is never put in place, and the file is fetched anew.
TEST_F(Segmented, ASegmentedPartialFileLongerThanItsTotalIsNeverPutInPlace) {
    const FileSpec file = add(portal::generated_file("long", size, 19));
    portal.add_fault(Fault::break_at_percent(50));
    ASSERT_EQ(run({row(file)}, {"--connections", "4"}).status, 1);
    const fs::path part = output() / "long.part";
    ASSERT_TRUE(contains(read_file(part.string() + ".state"), "\nsegments "));
    portal.clear_faults();
    fs::resize_file(part, size + size / 2);  // the same inode, so its mark still names it

    const Result result = run({row(file)}, {"--checksum", "--connections", "4", "--verify_size"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(fs::file_size(output() / "long"), size);
    EXPECT_EQ(file_md5(output() / "long"), portal::md5_of(file));
}

// Refused at once, or after the others have ended: either way the file goes on over the
// connections the server took.
class SegmentedPastTheConnectionLimit : public Segmented, public ::testing::WithParamInterface<std::chrono::milliseconds> {
protected:
    // The worker's connection to the services counts too: room for two ranged ones.
    static portal::PortalOptions limited(std::chrono::milliseconds refusal_delay) {
        portal::PortalOptions options;
        options.max_connections_per_client = 3;
        options.rate_limit = 8 * mib;
        options.refusal_delay = refusal_delay;
        return options;
    }
    SegmentedPastTheConnectionLimit() : Segmented(limited(GetParam())) {}
};

TEST_P(SegmentedPastTheConnectionLimit, A503OnAnExtraConnectionLowersTheCountInsteadOfFailing) {
    const FileSpec file = add(portal::generated_file("busy", size, 10));
    const Result result = run({row(file)}, {"--checksum", "--connections", "6"});  // no retries

    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(file_md5(output() / "busy"), portal::md5_of(file));
    const auto seen = downloads("busy");
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const auto& r) { return r.status == 503; }));
    EXPECT_FALSE(contains(result.err, "retry")) << result.err;
}

INSTANTIATE_TEST_SUITE_P(RefusedAtOnceOrLate, SegmentedPastTheConnectionLimit,
                         ::testing::Values(std::chrono::milliseconds(0), std::chrono::milliseconds(1500)),
                         [](const auto& delay) { return "AfterMs" + std::to_string(delay.param.count()); });

}  // namespace
}  // namespace brenvik::e2e

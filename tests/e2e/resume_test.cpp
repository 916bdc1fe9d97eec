// A download that broke off resumes from its .part with a ranged request, in the same run (with
// --retries) or the next; a reply that does not continue the same bytes is never spliced onto them.

#include "site.h"

#include <fstream>

namespace brenvik::e2e {
namespace {

constexpr std::uint64_t size = 4 << 20;
constexpr std::uint64_t half = size / 2;

class Resume : public DrsRun {
protected:
    explicit Resume(const InstallOptions& options = quick_retries()) : DrsRun(options) {}

    static std::string range_of(const portal::RecordedRequest& request) {
        return request.header("Range").value_or("(none)");
    }

    // A first run that broke off at half the file and left its .part, and the requests cleared.
    FileSpec broken_off(const std::string& id, bool weak_etag = false) {
        FileSpec generated = portal::generated_file(id, size, 11);
        generated.weak_etag = weak_etag;
        const FileSpec file = add(generated);
        portal.add_fault(Fault::break_at_percent(50).limit(1));
        const Result first = run({row(file)}, {"--checksum"});
        EXPECT_EQ(first.status, 1);
        EXPECT_EQ(fs::file_size(output() / (id + ".part")), half);
        portal.clear_faults();
        portal.clear_requests();
        return file;
    }
};

TEST_F(Resume, ABodyCutMidwayIsRetriedFromWhereItStopped) {
    const FileSpec file = add(portal::generated_file("cut", size, 3));
    portal.add_fault(Fault::break_at_percent(50).limit(1));
    const Result result = run({row(file)}, {"--retries", "2", "--checksum"});

    EXPECT_EQ(result.status, 0) << result.err;
    const auto seen = downloads("cut");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(range_of(seen[0]), "(none)");
    EXPECT_EQ(range_of(seen[1]), "bytes=" + std::to_string(half) + "-");
    EXPECT_EQ(file_md5(output() / "cut"), portal::md5_of(file));
    EXPECT_TRUE(contains(result.out, report("cut", "cut", "Successful")));
    EXPECT_EQ(tree(output()), std::set<std::string>{"cut"});
}

TEST_F(Resume, ARerunOfAFailedRunResumesItsPartialFile) {
    const FileSpec file = broken_off("rerun");
    const Result result = run({row(file)}, {"--checksum"});  // no --retries: a rerun resumes anyway

    EXPECT_EQ(result.status, 0) << result.err;
    const auto seen = downloads("rerun");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(range_of(seen[0]), "bytes=" + std::to_string(half) + "-");
    EXPECT_TRUE(seen[0].has_header("If-Range"));  // the version the bytes on disk came from
    EXPECT_EQ(file_md5(output() / "rerun"), portal::md5_of(file));
}

// Whatever the server answers to the range, the file that is kept is the server's file: appended
// where the reply continues the bytes on disk, else taken whole.
TEST_F(Resume, AReplyThatDoesNotContinueThePartIsNeverSplicedOn) {
    struct Case {
        const char* what;
        Fault fault;
        std::vector<std::string> ranges;  // of the download requests, in order
    };
    const std::string rest = "bytes=" + std::to_string(half) + "-";
    const Case cases[] = {
        {"a server ignoring ranges", Fault::ignore_range(), {rest}},
        {"416", Fault::range_not_satisfiable(), {rest, "(none)"}},
        {"a range starting elsewhere", Fault::wrong_content_range(-1000), {rest, "(none)"}},
        {"a wrong total", Fault::wrong_content_range(0, size + 1), {rest, "(none)"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const FileSpec file = broken_off("r" + std::to_string(++n));
        portal.add_fault(Fault(c.fault));
        const Result result = run({row(file)}, {"--checksum"});

        EXPECT_EQ(result.status, 0) << result.err;
        std::vector<std::string> ranges;
        for (const auto& r : downloads(file.id)) ranges.push_back(range_of(r));
        EXPECT_EQ(ranges, c.ranges);
        EXPECT_EQ(file_md5(output() / file.id), portal::md5_of(file));
        EXPECT_FALSE(fs::exists(output() / (file.id + ".part")));
        portal.clear_faults();
    }
}

// The object was replaced since the partial file was begun: its new version is fetched whole.
TEST_F(Resume, AChangedObjectIsFetchedWholeNotSpliced) {
    FileSpec file = broken_off("changed");
    file = portal.replace_file(portal::generated_file("changed", size, 99));
    const Result result = run({row(file)}, {"--checksum"});

    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(file_md5(output() / "changed"), portal::md5_of(file));
    const auto seen = downloads("changed");
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().status, 200);
}

// A 206 that names no version (neither ETag nor Last-Modified, and an If-Range ignored) does not
// confirm the one the partial file holds: after a change it is another version's bytes, so the file
// is fetched whole, never spliced. Without --checksum, which would catch the splice.
TEST_F(Resume, ARestThatNamesNoVersionIsNeverSplicedOn) {
    for (const bool weak : {false, true}) {
        SCOPED_TRACE(weak ? "weak ETag" : "strong ETag");
        const std::string id = weak ? "bare-weak" : "bare";
        FileSpec file = broken_off(id, weak);
        FileSpec other = portal::generated_file(id, size, 97);
        other.weak_etag = weak;
        file = portal.replace_file(other);
        portal.add_fault(Fault::unvalidated_range());
        const Result result = run({row(file)}, {"--verify_size"});

        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(file_md5(output() / id), portal::md5_of(file));
        std::vector<std::string> ranges;
        for (const auto& r : downloads(id)) ranges.push_back(range_of(r));
        EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=" + std::to_string(half) + "-", "(none)"}));
        portal.clear_faults();
    }
}

// A weak ETag never goes into an If-Range (a store answers it with the whole file): the rest is
// asked for without one, and the reply's ETag, compared weakly, tells whether it is the same object.
TEST_F(Resume, APartialFileFromAStoreWithWeakETagsIsResumedWithoutIfRange) {
    struct Case {
        const char* what;
        bool replaced;
        std::vector<int> statuses;  // of the download requests, in order
    };
    const Case cases[] = {{"the same object", false, {206}}, {"a replaced object", true, {206, 200}}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FileSpec file = broken_off("w" + std::to_string(++n), true);
        ASSERT_TRUE(contains(read_file(output() / (file.id + ".part.state")), "W/\""));
        if (c.replaced) {
            FileSpec other = portal::generated_file(file.id, size, 98);
            other.weak_etag = true;
            file = portal.replace_file(other);
        }
        const Result result = run({row(file)}, {"--checksum"});

        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(file_md5(output() / file.id), portal::md5_of(file));
        const auto seen = downloads(file.id);
        std::vector<int> statuses;
        for (const auto& r : seen) {
            statuses.push_back(r.status);
            EXPECT_EQ(r.header("If-Range"), std::nullopt) << r.header("If-Range").value_or("");
        }
        EXPECT_EQ(statuses, c.statuses);
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(range_of(seen[0]), "bytes=" + std::to_string(half) + "-");
    }
}

// Not a byte past the range a Content-Range gives, nor past the total it gives: such a reply fails
// as one that broke, is retried, and the file is the server's bytes, of its size. Without
// --checksum and --verify_size, which would catch it.
TEST_F(Resume, ABodyPastItsContentRangeIsNeverWritten) {
    struct Case {
        const char* what;
        Fault fault;
        bool stopped;  // the body was stopped (else the reply was refused at once and the file fetched whole)
    };
    const Case cases[] = {
        {"past its range", Fault::overlong_range(64 * 1024, 100), true},  // bytes N-(N+99)/size, and more
        {"past its total", Fault::overlong_range(12), true},              // bytes N-(size-1)/size, and 12 more
        // bytes N-(size+99)/*: the record's size is the file's end.
        {"past the record's size, its total unknown",
         Fault::overlong_range(100).with_unknown_total().with_overrun_announced(), false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const FileSpec file = broken_off("long" + std::to_string(++n));
        portal.add_fault(Fault(c.fault).limit(1));
        const Result result = run({row(file)}, {"--retries", "2"});

        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(fs::file_size(output() / file.id), size);
        EXPECT_EQ(file_md5(output() / file.id), portal::md5_of(file));
        EXPECT_EQ(contains(result.err, "more bytes than its Content-Range"), c.stopped) << result.err;
        portal.clear_faults();
    }
}

// A server whose every reply breaks after its last byte (a chunked body without its last chunk):
// the partial file then holds every byte, and a range of its last byte, whose 206 gives that total
// and the same version, confirms it; the file is not fetched whole again and again.
TEST_F(Resume, AFileWhoseRepliesBreakAfterTheirLastByteIsConfirmedNotFetchedAgain) {
    const FileSpec file = add(portal::generated_file("ends", size, 5));
    portal.add_fault(Fault::cut_after_body().for_id(file.id));
    const Result result = run({row(file)}, {"--checksum", "--connections", "1", "--retries", "2"});

    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(file_md5(output() / file.id), portal::md5_of(file));
    std::vector<std::string> ranges;
    for (const auto& r : downloads(file.id)) ranges.push_back(range_of(r));
    EXPECT_EQ(ranges, (std::vector<std::string>{"(none)", "bytes=" + std::to_string(size - 1) + "-"}));
    EXPECT_FALSE(fs::exists(output() / (file.id + ".part")));
}

// A 206 whose Content-Range ends before the total it gives (bytes 4000-5999/10000 to bytes=4000-)
// is not the end of the file: the rest is asked for until the file is whole, and a file shorter
// than that total is never put in place. Without --checksum and --verify_size, which would
// otherwise catch it.
TEST_F(Resume, AResumeAnsweredShortIsNeverCommittedShort) {
    constexpr std::uint64_t piece = 512 * 1024;
    struct Case {
        const char* what;
        Fault fault;
        std::size_t requests;
    };
    const Case cases[] = {
        {"the first reply short", Fault::short_range(piece).limit(1), 2},
        {"every reply short", Fault::short_range(piece), half / piece},
        // The record's size is then the total to reach.
        {"every reply short, its total unknown", Fault::short_range(piece).with_unknown_total(), half / piece},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const FileSpec file = broken_off("s" + std::to_string(++n));
        portal.add_fault(Fault(c.fault));
        const Result result = run({row(file)});

        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(fs::file_size(output() / file.id), size);
        EXPECT_EQ(file_md5(output() / file.id), portal::md5_of(file));
        const auto seen = downloads(file.id);
        ASSERT_EQ(seen.size(), c.requests);
        for (std::size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(range_of(seen[i]), "bytes=" + std::to_string(half + i * piece) + "-");
            EXPECT_EQ(seen[i].status, 206);
        }
        EXPECT_FALSE(fs::exists(output() / (file.id + ".part")));
        portal.clear_faults();
    }
}

// A resumed file whose MD5 is wrong is fetched whole once more before the mismatch is reported:
// a bad beginning heals, and a wrong MD5 in the manifest is still reported as one.
TEST_F(Resume, AResumedFileThatFailsItsChecksumIsFetchedWholeOnceMore) {
    const FileSpec file = broken_off("heal");
    {
        // The beginning on disk is spoiled (as by a crash of the machine); the mark still names it.
        std::fstream part(output() / "heal.part", std::ios::in | std::ios::out | std::ios::binary);
        part.write("spoiled", 7);
    }
    const Result healed = run({row(file)}, {"--checksum"});
    EXPECT_EQ(healed.status, 0) << healed.err;
    EXPECT_EQ(file_md5(output() / "heal"), portal::md5_of(file));
    const auto seen = downloads("heal");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(range_of(seen[1]), "(none)");

    const FileSpec wrong = broken_off("wrong");
    const Result mismatch = run({row(wrong, std::string(32, '0'))}, {"--checksum"});
    EXPECT_EQ(mismatch.status, 1);
    EXPECT_TRUE(contains(mismatch.out, report("wrong", "wrong", "Error Checksum Mismatch")));
    EXPECT_EQ(downloads("wrong").size(), 2u);  // the resume, then once whole; no more
}

class ResumePatiently : public Resume {
protected:
    ResumePatiently() : Resume(quick_retries("10")) {}
};

TEST_F(ResumePatiently, ARetryAfterIsWaitedFor) {
    const FileSpec file = add(portal::text_file("later", "after a while"));
    portal.add_fault(Fault::reply(Route::drs_object, 429, "{}").with_header("Retry-After", "2").limit(1));
    const Result result = run({row(file)}, {"--retries", "1"});

    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(contains(result.err, "; retry 1 of 1 in 2.0 s"));
    const auto objects = portal.requests(Route::drs_object);
    ASSERT_EQ(objects.size(), 2u);
    EXPECT_GE(objects[1].arrived - objects[0].arrived, std::chrono::milliseconds(1900));
}

// The signed URL expires while the file is still coming: the break is resumed with a new URL.
TEST_F(ResumePatiently, AnExpiredSignedUrlIsRefreshedAndTheDownloadResumed) {
    portal.set_signed_url_lifetime(std::chrono::seconds(1));
    const FileSpec file = add(portal::generated_file("slowbig", size, 5));
    portal.add_fault(Fault::stall_after(half, 3).limit(1));  // the stall rule ends it after 2 s
    const Result result = run({row(file)}, {"--retries", "2", "--checksum"});

    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(file_md5(output() / "slowbig"), portal::md5_of(file));
    const auto seen = downloads("slowbig");
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[1].status, 403);
    EXPECT_EQ(range_of(seen.back()), "bytes=" + std::to_string(half) + "-");
    EXPECT_TRUE(contains(result.err, "asking for a new download URL (1 of 5)"));
}

// An access token that expires mid-run is replaced by a new login, and the run completes.
TEST_F(ResumePatiently, AnExpiredAccessTokenIsReplacedByANewLogin) {
    portal.set_access_token_lifetime(std::chrono::seconds(1));
    std::vector<Row> rows;
    for (int i = 0; i < 4; ++i) {
        const FileSpec file = add(portal::generated_file("t" + std::to_string(i), 200000, static_cast<std::uint64_t>(1 + i)));
        portal.add_fault(Fault::stall_after(100000, 1).for_id(file.id).limit(1));  // a second each
        rows.push_back(row(file));
    }
    const Result result = run(rows, {"--retries", "2", "--checksum", "--processes", "1"});

    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_GE(portal.count(Route::login), 2u);
    EXPECT_TRUE(contains(result.err, "logging in again"));
    for (const Row& r : rows) EXPECT_EQ(file_md5(output() / r[1]), r[3]);
}

}  // namespace
}  // namespace brenvik::e2e

/*
 * Tests DownloadSink on a real scratch directory by driving it as a transfer does: begin() with a
 * reply head, write() with body pieces, then finish() or complete(), and checking the target, its
 * .part file and the DrsError thrown. Resumed cases first leave a partial file with left_with(),
 * pass it to resume(), check request_headers(), and only then give the reply that decides whether
 * the rest is appended, the whole is taken, or the partial file is discarded. Error statuses are
 * checked for their message, remedy and Retry-After wait.
 */
#include "drs/download_sink.h"

#include "drs/drs_error.h"
#include "progress/events.h"
#include "util/checksum.h"
#include "util/digest.h"
#include "util/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace brenvik::drs {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using util::testing::read_file;
using util::testing::write_file;

// A head with only a status. Content-Range, ETag and Last-Modified keep their defaults, so such a
// reply names no version for a later resume.
net::ReplyHead reply(long status) {
    net::ReplyHead head;
    head.status = status;
    return head;
}

// Each test gets its own scratch directory, so targets with the same name in different tests never
// meet.
class DownloadSinkTest : public ::testing::Test {
protected:
    std::string path(const std::string& name) const { return scratch_.str() + "/" + name; }

    // Gives the message of the DrsError that begin() throws for a bare reply of `status`. The
    // error tests compare it whole.
    static std::string error_of_begin(DownloadSink& sink, long status) {
        return util::testing::error_of<DrsError>([&] { sink.begin(reply(status)); });
    }

    util::testing::ScratchDirectory scratch_{"sink"};
};

TEST_F(DownloadSinkTest, StreamsTheBodyThenRenamesItOverTheTarget) {
    const std::string target = path("a.bin");
    write_file(target, "old contents");
    std::string body(200000, '\0');
    // Bytes vary with their offset, so a piece written twice, dropped or out of order changes the
    // file. For example, byte 40 is 280 % 253 = 27.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 % 253);

    std::size_t reported = 0;
    // Sums every count the sink reports. The total must equal the body size, so each byte is
    // reported exactly once across the pieces.
    progress::set_reporter([&](std::size_t n) { reported += n; });
    util::DigestThread md5("md5");
    DownloadSink sink(target, "https://files.test/a", &md5);
    sink.begin(reply(200));
    // Pieces as libcurl may hand them: tiny, exactly a piece, far larger than one.
    sink.write(body.data(), 1);
    sink.write(body.data() + 1, DownloadSink::piece_size);
    // The rest is 200000 - 1 - 8192 = 191807 bytes in one call, far more than one piece.
    sink.write(body.data() + 1 + DownloadSink::piece_size, body.size() - 1 - DownloadSink::piece_size);
    // The body goes to the .part file while it streams. The target changes only at finish().
    EXPECT_EQ(read_file(target), "old contents");  // untouched until the body is complete
    sink.finish();
    progress::set_reporter(nullptr);

    EXPECT_EQ(read_file(target), body);
    EXPECT_FALSE(fs::exists(target + ".part"));
    // The digest the sink was fed must match a checksum of the file on disk, so the bytes reached
    // it in file order.
    EXPECT_EQ(md5.hex(), util::generate_file_checksum(target));
    EXPECT_EQ(reported, body.size());
}

TEST_F(DownloadSinkTest, AnEmptyBodyGivesAnEmptyFile) {
    // 204 and 304 carry no body, yet finish() still replaces the old target with an empty regular
    // file.
    for (const long status : {200L, 204L, 304L}) {
        const std::string target = path("empty" + std::to_string(status));
        write_file(target, "old");
        DownloadSink sink(target, "https://files.test/e", nullptr);
        sink.begin(reply(status));
        sink.finish();
        EXPECT_TRUE(fs::is_regular_file(target));
        EXPECT_EQ(fs::file_size(target), 0u);
    }
}

TEST_F(DownloadSinkTest, AnErrorStatusCreatesNothing) {
    const std::string existing = path("kept.txt");
    write_file(existing, "precious");
    // 400 throws at begin() here too, because read_error_bodies() was not called on these sinks.
    for (const long status : {400L, 404L, 500L, 599L}) {
        SCOPED_TRACE(status);
        // Both a name with no file and an existing file: neither gets a .part, and the existing
        // file keeps its bytes.
        for (const std::string& target : {path("new.txt"), existing}) {
            DownloadSink sink(target, "https://files.test/x", nullptr);
            EXPECT_EQ(error_of_begin(sink, status), "download of '" + target + "' failed: HTTP status " +
                                                        std::to_string(status) + " from https://files.test/x");
            EXPECT_FALSE(fs::exists(target + ".part"));
        }
        EXPECT_FALSE(fs::exists(path("new.txt")));
        EXPECT_EQ(read_file(existing), "precious");
    }
}

TEST_F(DownloadSinkTest, ABodyThatBreaksOffKeepsThePartAndTheTarget) {
    const std::string target = path("b.txt");
    write_file(target, "previous version");
    {
        // The sink goes out of scope without finish(). What arrived stays in the .part file, and
        // the target is left alone.
        DownloadSink sink(target, "https://files.test/b", nullptr);
        sink.begin(reply(200));
        sink.write("half of it", 10);
        // no finish: the transfer broke
    }
    EXPECT_EQ(read_file(target), "previous version");
    EXPECT_EQ(read_file(target + ".part"), "half of it");
}

TEST_F(DownloadSinkTest, SymbolicLinksAreNotFollowed) {
    const std::string victim = path("victim.txt");
    write_file(victim, "not yours");

    // A symbolic or hard link at the .part name: left alone, never written through.
    for (const bool hard : {false, true}) {
        // A link planted at the .part name, first symbolic, then hard. The sink must make its own
        // file rather than write through the link into the victim.
        const std::string target = path(hard ? "c.txt" : "e.txt");
        if (hard)
            fs::create_hard_link(victim, target + ".part");
        else
            fs::create_symlink(victim, target + ".part");
        DownloadSink planted(target, "https://files.test/c", nullptr);
        planted.begin(reply(200));
        planted.write("mine", 4);
        planted.finish();
        EXPECT_EQ(read_file(target), "mine");
        EXPECT_EQ(read_file(victim), "not yours");
    }

    // A link at the target: replaced by the file, the link's target untouched.
    const std::string linked = path("d.txt");
    // Here the target itself is a symbolic link. finish() replaces the link with a regular file
    // instead of writing to what it points at.
    fs::create_symlink(victim, linked);
    DownloadSink sink(linked, "https://files.test/d", nullptr);
    sink.begin(reply(200));
    sink.write("new", 3);
    sink.finish();
    EXPECT_FALSE(fs::is_symlink(linked));
    EXPECT_EQ(read_file(linked), "new");
    EXPECT_EQ(read_file(victim), "not yours");
}

TEST_F(DownloadSinkTest, AWriteThatTheSystemRefusesNamesTheFile) {
    const std::string target = path("big.bin");
    // The child alone takes the file size limit, so the test process keeps its own limits. Exit
    // codes carry the verdict back.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A file size limit makes write(2) fail with EFBIG, as a full disk fails with ENOSPC.
        ::signal(SIGXFSZ, SIG_IGN);
        // SIGXFSZ is ignored first, because by default crossing the limit would end the child with
        // that signal instead of failing the write. A 20000-byte body against a 10000-byte limit
        // crosses it partway.
        const rlimit limit{10000, 10000};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const std::string body(20000, 'x');
        DownloadSink sink(target, "https://files.test/big", nullptr);
        sink.begin(reply(200));
        try {
            sink.write(body.data(), body.size());
        } catch (const DrsError& e) {
            // The message names the .part path and the system's reason, not the target.
            const std::string expected = "cannot write '" + target + ".part': File too large";
            ::_exit(e.what() == expected ? 0 : 2);
        }
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // 0: the expected message. 1: the write succeeded. 2: a DrsError with a different message.
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no error, 2: another message";
    // A failed write never reaches the rename, so no target appears.
    EXPECT_FALSE(fs::exists(target));
}

// With an expected size, the body must have exactly that many bytes; an existing file stays otherwise.
TEST_F(DownloadSinkTest, AnExpectedSizeStopsALongerBodyAndRefusesAShorterOne) {
    // One body, fed as `pieces`, against an expected size of 10.
    struct Case {
        std::vector<std::string> pieces;
        std::string error;  // empty: accepted
    };
    const std::string where = "https://files.test/s";
    // Exactly 10 bytes pass in one piece or two. 9 or 0 bytes fail at finish(). 11 bytes, or
    // "01234567" followed by "89ab" (12 bytes), fail at the write that crosses 10, before it is
    // written.
    const Case cases[] = {
        {{"0123456789"}, ""},
        {{"01234", "56789"}, ""},
        {{"012345678"}, "ended after 9 bytes; the record's size is 10 (--verify_size)"},
        {{}, "ended after 0 bytes; the record's size is 10 (--verify_size)"},
        {{"0123456789", "x"}, "sent more than the record's size of 10 bytes (--verify_size); stopped"},
        {{"01234567", "89ab"}, "sent more than the record's size of 10 bytes (--verify_size); stopped"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        const std::string target = path("sized.bin");
        write_file(target, "previous");
        std::string error;
        try {
            // The sink sits inside the try, so a throwing write() or finish() leaves things as a
            // broken transfer would.
            DownloadSink sink(target, where, nullptr, 10);
            sink.begin(reply(200));
            for (const std::string& piece : c.pieces) sink.write(piece.data(), piece.size());
            sink.finish();
        } catch (const DrsError& e) {
            error = e.what();
        }
        if (c.error.empty()) {
            EXPECT_EQ(error, "");
            EXPECT_EQ(read_file(target), "0123456789");
        } else {
            EXPECT_EQ(error, "download of '" + target + "' from " + where + " " + c.error);
            // Every refused body leaves the target's previous contents in place.
            EXPECT_EQ(read_file(target), "previous");
        }
    }
}

TEST_F(DownloadSinkTest, FinishWithoutAReplyFails) {
    DownloadSink sink(path("e.txt"), "https://files.test/e", nullptr);
    // No reply was begun, so complete() has no partial file to hand over. finish() throws and
    // makes no target.
    EXPECT_THROW(sink.finish(), DrsError);
    EXPECT_FALSE(fs::exists(path("e.txt")));
}


// A reply with a Content-Range and an ETag. An empty `etag` stands for a reply that names no
// version.
net::ReplyHead ranged(long status, std::string content_range, std::string etag = "") {
    net::ReplyHead head = reply(status);
    head.content_range = std::move(content_range);
    head.etag = std::move(etag);
    return head;
}

// The digest of `bytes` taken in one update, to compare with a digest fed piece by piece.
std::string md5_of(const std::string& bytes) {
    util::Digest md5("md5");
    md5.update(bytes.data(), bytes.size());
    return md5.hex();
}

// A partial file of ours holding `bytes`, as an attempt that broke off leaves it.
PartFile left_with(const std::string& target, const std::string& bytes, const std::string& validator = "") {
    {
        // Scoped so the PartFile is destroyed, as a broken attempt would leave it, before
        // PartFile::leftover looks for it.
        PartFile part(target);
        part.write(bytes.data(), bytes.size());
        part.set_validator(validator);
    }
    std::optional<PartFile> left = PartFile::leftover(target);
    // Throws instead of dereferencing an empty optional, so a failure to find the leftover shows
    // plainly.
    if (!left) throw std::logic_error("no leftover");
    return std::move(*left);
}

// A reply to a resumed download, and what becomes of the partial file.
struct ResumedReply {
    const char* what;
    net::ReplyHead head;
    std::string body;
    // When true, begin() is expected to throw with restart_wanted() set, and the body is never
    // written.
    bool restarted;  // the partial file was discarded: to be fetched whole
};

// The reply to a resumed download decides: the rest appended, the whole taken instead, or the
// partial file thrown away; never bytes of two versions spliced.
TEST_F(DownloadSinkTest, AResumedDownloadAppendsOnlyARestThatFits) {
    const std::string whole = "abcdefghij";
    // The partial file holds "abcde" of a 10-byte record with ETag "v1". Only a 206 that starts at
    // byte 5 with total 10 or "*" and ETag "v1" is appended, and a 200 is taken whole. For
    // example, "bytes 4-9/10" starts one byte before the file ends and is refused.
    const ResumedReply cases[] = {
        {"the rest", ranged(206, "bytes 5-9/10", "\"v1\""), "fghij", false},
        {"the rest, total unknown", ranged(206, "bytes 5-9/*", "\"v1\""), "fghij", false},
        {"the whole instead", ranged(200, "", "\"v1\""), whole, false},
        {"a range starting early", ranged(206, "bytes 4-9/10"), "efghij", true},
        {"a range starting late", ranged(206, "bytes 6-9/10"), "ghij", true},
        {"another total", ranged(206, "bytes 5-10/11"), "fghijk", true},
        {"a range that is no range", ranged(206, "bytes five-9/10"), "fghij", true},
        {"no Content-Range", ranged(206, ""), "fghij", true},
        {"a 200 with a Content-Range", ranged(200, "bytes 5-9/10"), "fghij", true},
        {"another version", ranged(206, "bytes 5-9/10", "\"v2\""), "fghij", true},
        {"a rest that names no version", ranged(206, "bytes 5-9/10"), "fghij", true},
        {"not satisfiable", ranged(416, "bytes */10"), "", true},
    };
    for (const ResumedReply& c : cases) {
        const std::string target = path(std::string("r-") + c.what);
        util::DigestThread md5("md5");
        PartFile left = left_with(target, "abcde", "\"v1\"");
        const std::string held = read_file(left.path());
        // resume() expects the digest to have seen the partial file's bytes already. Feeding them
        // here lets the final digest cover the whole file.
        md5.update(held.data(), held.size());
        DownloadSink sink(target, "https://files.test/r", &md5);
        sink.resume(std::move(left), 10);
        const std::vector<net::Header> headers = sink.request_headers();
        // With a strong ETag both headers are sent: a Range from the partial file's end, and
        // If-Range naming its version.
        ASSERT_EQ(headers.size(), 2u);
        EXPECT_EQ(headers[0].name + ": " + headers[0].value, "Range: bytes=5-");
        EXPECT_EQ(headers[1].name + ": " + headers[1].value, "If-Range: \"v1\"");
        if (c.restarted) {
            EXPECT_THAT(util::testing::error_of<DrsError>([&] { sink.begin(c.head); }), HasSubstr("fetching it whole"))
                << c.what;
            EXPECT_TRUE(sink.restart_wanted()) << c.what;
            // A refused reply discards the partial file and its .part.state mark, so the next
            // attempt starts whole.
            EXPECT_FALSE(fs::exists(target + ".part")) << c.what;
            EXPECT_FALSE(fs::exists(target + ".part.state")) << c.what;
            continue;
        }
        sink.begin(c.head);
        // For the 200 the body is all 10 bytes. The partial file was emptied first, so the result
        // is 10 bytes, not 15.
        sink.write(c.body.data(), c.body.size());
        sink.finish();
        EXPECT_EQ(read_file(target), whole) << c.what;
        EXPECT_EQ(md5.hex(), md5_of(whole)) << c.what;
    }
}

// A weak ETag goes into no If-Range, where it would never match: the rest is asked for without
// one, and the reply's ETag, compared weakly, tells whether it continues the same object.
TEST_F(DownloadSinkTest, AWeakETagIsNeverSentAndIsComparedWeakly) {
    struct Case {
        const char* what;
        const char* etag;
        bool restarted;
    };
    // The partial file's validator is W/"v1". A reply with W/"v1" matches it under a weak
    // comparison, while W/"v2" does not.
    const Case cases[] = {{"the same", "W/\"v1\"", false}, {"another", "W/\"v2\"", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string target = path(std::string("w-") + c.what);
        DownloadSink sink(target, "https://files.test/w", nullptr);
        sink.resume(left_with(target, "abcde", "W/\"v1\""), 10);
        const std::vector<net::Header> headers = sink.request_headers();
        // A weak validator gives no If-Range, only the Range header.
        ASSERT_EQ(headers.size(), 1u);
        EXPECT_EQ(headers[0].name + ": " + headers[0].value, "Range: bytes=5-");
        if (c.restarted) {
            EXPECT_THAT(util::testing::error_of<DrsError>([&] { sink.begin(ranged(206, "bytes 5-9/10", c.etag)); }),
                        HasSubstr("the object changed"));
            EXPECT_TRUE(sink.restart_wanted());
            continue;
        }
        sink.begin(ranged(206, "bytes 5-9/10", c.etag));
        sink.write("fghij", 5);
        sink.finish();
        EXPECT_EQ(read_file(target), "abcdefghij");
    }
}

// Not a byte past the range a Content-Range gave, nor past its total: the reply fails as one that
// broke (time may cure it), and the partial file keeps only the bytes that fit.
TEST_F(DownloadSinkTest, ABodyPastItsContentRangeIsRefusedBeforeItIsWritten) {
    struct Case {
        const char* what;
        const char* content_range;
        std::string body;
        std::string kept;
    };
    // "bytes 5-6/10" allows 2 more bytes, so "fghij" is refused whole and .part keeps "abcde".
    // Eight bytes after the first 5 pass the total of 10. "fg" fits exactly, and the next write of
    // "h" crosses the range end, so .part ends as "abcdefg".
    const Case cases[] = {
        {"past its range", "bytes 5-6/10", "fghij", "abcde"},
        {"past its total", "bytes 5-9/10", "fghijXYZ", "abcde"},
        {"past its range in a second piece", "bytes 5-6/10", "fg", "abcdefg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string target = path(std::string("o-") + c.what);
        DownloadSink sink(target, "https://files.test/o", nullptr);
        sink.resume(left_with(target, "abcde", "\"v1\""), 10);
        sink.begin(ranged(206, c.content_range, "\"v1\""));
        try {
            sink.write(c.body.data(), c.body.size());
            // In the first two cases the first write has already thrown. In the third, this single
            // byte is the one past the range.
            sink.write("h", 1);
            ADD_FAILURE() << "taken";
        } catch (const DrsError& e) {
            EXPECT_THAT(e.what(), HasSubstr("more bytes than its Content-Range '" + std::string(c.content_range) + "' gave"));
            // A body overrunning its range counts as a broken reply: the remedy is time, not a new
            // URL.
            EXPECT_EQ(e.remedy(), net::Remedy::wait);
        }
        EXPECT_EQ(read_file(target + ".part"), c.kept);
        EXPECT_FALSE(fs::exists(target));
    }
}

// A partial file that holds the record's size is all of the file if the server says so: its last
// byte is asked for again, and a 206 of that byte giving that total confirms it, even when its reply
// then breaks. Anything else takes the file whole.
TEST_F(DownloadSinkTest, AWholePartialFileIsConfirmedByARangeOfItsLastByte) {
    const std::string whole = "abcdefghij";
    // The partial file holds all 10 bytes of the record, so the request asks again for byte 9.
    // Only "bytes 9-9/10" with ETag "v1" confirms the file. An unknown total, a later byte or
    // another version sends it to a whole fetch.
    const ResumedReply cases[] = {
        {"its last byte", ranged(206, "bytes 9-9/10", "\"v1\""), "j", false},
        {"the whole instead", ranged(200, "", "\"v1\""), whole, false},
        {"no total", ranged(206, "bytes 9-9/*", "\"v1\""), "j", true},
        {"a later byte", ranged(206, "bytes 10-10/11", "\"v1\""), "k", true},
        {"another version", ranged(206, "bytes 9-9/10", "\"v2\""), "j", true},
        {"not satisfiable", ranged(416, "bytes */10"), "", true},
    };
    for (const ResumedReply& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string target = path(std::string("a-") + c.what);
        DownloadSink sink(target, "https://files.test/a", nullptr, 10);
        sink.resume(left_with(target, whole, "\"v1\""), 10);
        const std::vector<net::Header> headers = sink.request_headers();
        ASSERT_EQ(headers.size(), 2u);
        EXPECT_EQ(headers[0].name + ": " + headers[0].value, "Range: bytes=9-");
        if (c.restarted) {
            EXPECT_THAT(util::testing::error_of<DrsError>([&] { sink.begin(c.head); }), HasSubstr("fetching it whole"));
            EXPECT_TRUE(sink.restart_wanted());
            continue;
        }
        sink.begin(c.head);
        // Nothing is delivered before the body's bytes arrive.
        EXPECT_FALSE(sink.delivered());
        sink.write(c.body.data(), c.body.size());
        // A 206 is delivered once its one byte arrives. A 200 carries no Content-Range total, so
        // it never is.
        EXPECT_EQ(sink.delivered(), c.head.status == 206);  // its reply may break now: the file is whole
        sink.finish();
        EXPECT_EQ(read_file(target), whole);
    }
}

// A 206 that ends before the total its Content-Range gives is not a whole file: complete()
// refuses it, and rest() hands the partial file on to ask for the rest.
TEST_F(DownloadSinkTest, ABodyShortOfItsContentRangeTotalIsNeverComplete) {
    const std::string target = path("short.bin");
    DownloadSink first(target, "https://files.test/s", nullptr);
    first.resume(left_with(target, "abcde", "\"v1\""), 10);
    // The reply covers bytes 5-7 of 10, so the file reaches 5 + 3 = 8 bytes, short of the 10 it
    // promised.
    first.begin(ranged(206, "bytes 5-7/10", "\"v1\""));
    first.write("fgh", 3);
    EXPECT_TRUE(first.rest_wanted());
    EXPECT_THAT(util::testing::error_of<DrsError>([&] { first.complete(); }),
                HasSubstr("ended after 8 of the 10 bytes its Content-Range gave"));
    EXPECT_FALSE(fs::exists(target));

    DownloadSink second(target, "https://files.test/s", nullptr);
    // The second sink resumes with the first's partial file and the promised total of 10, so it
    // asks for bytes from 8.
    second.resume(first.rest(), first.promised_total());
    EXPECT_EQ(second.request_headers()[0].value, "bytes=8-");
    second.begin(ranged(206, "bytes 8-9/10", "\"v1\""));
    second.write("ij", 2);
    EXPECT_FALSE(second.rest_wanted());
    second.finish();
    EXPECT_EQ(read_file(target), "abcdefghij");
}

// The validator the download began with is kept in the mark, so that a later run can ask for the
// rest of that same version.
TEST_F(DownloadSinkTest, TheValidatorOfABrokenDownloadIsKeptForItsResume) {
    const std::string target = path("v.bin");
    {
        DownloadSink sink(target, "https://files.test/v", nullptr);
        net::ReplyHead head = reply(200);
        head.last_modified = "Wed, 16 Dec 2026 12:00:00 GMT";
        // The reply has a Last-Modified but no ETag. That date becomes the validator stored with
        // the broken partial file.
        sink.begin(head);
        sink.write("abc", 3);
    }
    std::optional<PartFile> left = PartFile::leftover(target);
    ASSERT_TRUE(left);
    EXPECT_EQ(left->size(), 3u);
    // The 3 bytes that arrived are found again as a leftover ready for a resume.
    EXPECT_TRUE(left->resumed());
    EXPECT_EQ(left->validator(), "Wed, 16 Dec 2026 12:00:00 GMT");
}

TEST_F(DownloadSinkTest, A400IsReadForAnExpiredSignatureOnlyWhenAskedTo) {
    struct Case {
        std::string body;
        net::Remedy remedy;
    };
    const Case cases[] = {
        {"<Error><Code>AccessDenied</Code><Message>Request has expired</Message></Error>", net::Remedy::new_url},
        {"<Error><Code>ExpiredToken</Code></Error>", net::Remedy::new_url},
        {"<Error><Code>AuthenticationFailed</Code><Message>not within the permitted time frame</Message></Error>",
         net::Remedy::new_url},
        {"<Error><Code>InvalidArgument</Code></Error>", net::Remedy::none},
    };
    for (const Case& c : cases) {
        const std::string target = path("e.bin");
        DownloadSink sink(target, "https://files.test/e", nullptr);
        // With this set, a 400 does not throw at begin(). Its body is collected, and complete()
        // throws with a remedy chosen from that body.
        sink.read_error_bodies();
        sink.begin(reply(400));
        sink.write(c.body.data(), c.body.size());
        try {
            // A 400 never completes. Bodies saying the signature or token expired give new_url,
            // and the last body gives none.
            sink.complete();
            ADD_FAILURE() << "a 400 completed";
        } catch (const DrsError& e) {
            EXPECT_EQ(e.remedy(), c.remedy) << c.body;
            EXPECT_THAT(e.what(), HasSubstr("HTTP status 400"));
        }
        // A 400's body is collected in memory, never in a .part file.
        EXPECT_FALSE(fs::exists(target + ".part"));
    }
    DownloadSink plain(path("p.bin"), "https://files.test/p", nullptr);
    // Without read_error_bodies(), a 400 throws at begin().
    EXPECT_THAT(error_of_begin(plain, 400), HasSubstr("HTTP status 400"));  // at once, as before
}

TEST_F(DownloadSinkTest, ErrorStatusesNameTheirRemedy) {
    struct Case {
        long status;
        const char* retry_after;
        net::Remedy remedy;
        std::optional<std::chrono::milliseconds> wait;
    };
    // 503 with Retry-After "2" waits 2 seconds. 429 and 500 wait with no length given. 401 and 403
    // want a new URL. 404 and 410 have no remedy.
    const Case cases[] = {
        {503, "2", net::Remedy::wait, std::chrono::seconds(2)},
        {429, "", net::Remedy::wait, std::nullopt},
        {500, "", net::Remedy::wait, std::nullopt},
        {403, "", net::Remedy::new_url, std::nullopt},
        {401, "", net::Remedy::new_url, std::nullopt},
        {404, "", net::Remedy::none, std::nullopt},
        {410, "", net::Remedy::none, std::nullopt},
    };
    for (const Case& c : cases) {
        DownloadSink sink(path("s.bin"), "https://files.test/s", nullptr);
        net::ReplyHead head = reply(c.status);
        head.retry_after = c.retry_after;
        try {
            sink.begin(head);
            ADD_FAILURE() << c.status << " was taken";
        } catch (const DrsError& e) {
            EXPECT_EQ(e.remedy(), c.remedy) << c.status;
            EXPECT_EQ(e.retry_after(), c.wait) << c.status;
        }
    }
}

}  // namespace
}  // namespace brenvik::drs

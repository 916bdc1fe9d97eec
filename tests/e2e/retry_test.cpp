// Rows that meet a fault get further attempts with --retries: a busy or failing service is asked
// again after a wait, a broken download resumes where it stopped, and what waiting can't cure (a
// missing object, a full disk) fails at once, as without retries.

#include "site.h"

#include <cerrno>
#include <cstring>

namespace brenvik::e2e {
namespace {

class Retries : public DrsRun {
protected:
    explicit Retries(const InstallOptions& options = quick_retries()) : DrsRun(options) {}

    std::size_t count(const std::string& id, Route route) const {
        std::size_t n = 0;
        for (const auto& r : requests_for(id)) n += r.route == route ? 1 : 0;
        return n;
    }
};

// A service that fails for a moment is asked again; the retries are told on standard error and
// nothing of them reaches the reports on standard output.
TEST_F(Retries, TransientStatusesOfEachServiceAreRetried) {
    for (const Route route : {Route::drs_object, Route::drs_access, Route::file}) {
        SCOPED_TRACE(portal::to_string(route));
        portal.clear_faults();
        portal.clear_requests();
        const FileSpec file = add(portal::text_file("t-" + portal::to_string(route), "some bytes"));
        portal.add_fault(Fault::reply(route, 503, "{}").for_id(file.id).limit(1));
        portal.add_fault(Fault::reply(route, 429, "{}").for_id(file.id).limit(1));
        const Result result = run({row(file)}, {"--retries", "3", "--checksum"});

        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(count(file.id, route), 3u);
        EXPECT_TRUE(contains(result.out, report(file.name, file.id, "Successful")));
        EXPECT_TRUE(lacks(result.out, "<Response"));
        EXPECT_TRUE(contains(result.err, file.name + " (" + file.id + "): "));
        EXPECT_TRUE(contains(result.err, "; retry 1 of 3 in "));
        EXPECT_TRUE(contains(result.err, "; retry 2 of 3 in "));
        EXPECT_TRUE(lacks(result.err, "retry 3 of 3"));
        EXPECT_EQ(last_line(result.out), "Finished the Download Process");
    }
}

// Once the attempts are spent the row fails with its last error, as a row fails without retries;
// the other rows are not held up.
TEST_F(Retries, ARowOutOfAttemptsFailsWithItsLastErrorAndTheOthersComplete) {
    const FileSpec busy = add(portal::text_file("busy", "never served"));
    const FileSpec fine = add(portal::text_file("fine", "served"));
    portal.add_fault(Fault::reply(Route::drs_object, 503, "{}").for_id("busy"));
    const Result result = run({row(busy), row(fine)}, {"--retries", "2"});

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(count("busy", Route::drs_object), 3u);
    EXPECT_TRUE(contains(result.out, "<Response [503]>"));  // the last refusal, shown as without retries
    EXPECT_EQ(occurrences(result.out, "<Response [503]>"), 1u);
    EXPECT_TRUE(contains(result.err, "\nbusy (busy): DRS object 'busy': the object request was refused, no record\n"));
    EXPECT_EQ(occurrences(result.err, "busy (busy): "), 3u);  // two retries, one failure
    EXPECT_EQ(read_file(output() / "fine"), "served");
    EXPECT_EQ(last_line(result.err), "1 of 2 files failed");
}

// What waiting can't cure is never asked again: a missing object, a refused download, a full disk.
TEST_F(Retries, FailuresThatWaitingCannotCureAreNotRetried) {
    const FileSpec gone = add(portal::text_file("gone", "x"));
    portal.add_fault(Fault::reply(Route::file, 404, "no such file", "text/plain").for_id("gone"));
    const FileSpec bad = add(portal::text_file("bad", "y"));
    portal.add_fault(Fault::reply(Route::drs_object, 404, "{}").for_id("bad"));
    const Result result = run({row(gone), row(bad)}, {"--retries", "5"});

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(count("gone", Route::file), 1u);
    EXPECT_EQ(count("bad", Route::drs_object), 1u);
    EXPECT_TRUE(lacks(result.err, "retry"));
    EXPECT_TRUE(contains(failure_line(result.err, gone.name, gone.id), "HTTP status 404"));
}

TEST_F(Retries, AFullDiskIsNotRetried) {
    const SmallDisk disk(output(), "256k");
    if (!disk.mounted()) GTEST_SKIP() << "tmpfs can't be mounted here: " << std::strerror(errno);
    const FileSpec big = add(portal::generated_file("big", 1 << 20, 3));
    const Result result = run({row(big)}, {"--retries", "5"});

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(count("big", Route::file), 1u);
    EXPECT_TRUE(contains(failure_line(result.err, big.name, big.id), "No space left on device"));
    EXPECT_TRUE(lacks(result.err, "retry"));
}

// A download that stalls is abandoned by the stall rule, then retried; nothing is lost.
TEST_F(Retries, AStalledDownloadIsAbandonedAndRetried) {
    const FileSpec file = add(portal::generated_file("slow", 300000, 4));
    portal.add_fault(Fault::stall_after(100000, 30).limit(1));
    const Result result = run({row(file)}, {"--retries", "2", "--checksum"});

    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(contains(result.err, "(http/stall-timeout)"));
    EXPECT_TRUE(contains(result.err, "; retry 1 of 2 in "));
    EXPECT_EQ(file_md5(output() / "slow"), portal::md5_of(file));
    EXPECT_EQ(tree(output()), std::set<std::string>{"slow"});
}

class RetriesAtLowSpeed : public Retries {
protected:
    static InstallOptions options() {
        InstallOptions o = quick_retries();
        o.low_speed_limit = 100000;
        o.low_speed_time = 1;
        return o;
    }
    RetriesAtLowSpeed() : Retries(options()) {}
};

// A download that crawls below the low-speed rule is abandoned like a stall, and resumed.
TEST_F(RetriesAtLowSpeed, ADownloadBelowTheLowSpeedRuleIsAbandonedAndResumed) {
    const FileSpec file = add(portal::generated_file("crawl", 300000, 6));
    portal.add_fault(Fault::drip(Route::file, 1).limit(1));  // about 1000 bytes a second
    const Result result = run({row(file)}, {"--retries", "1", "--checksum"});

    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(contains(result.err, "(http/low-speed-limit, http/low-speed-time), transfer abandoned"));
    EXPECT_TRUE(contains(result.err, "; retry 1 of 1 in "));
    const auto seen = requests_for("crawl");
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(seen.back().has_header("Range"));
    EXPECT_EQ(file_md5(output() / "crawl"), portal::md5_of(file));
}

// The run's login is retried under the same rules as a row.
TEST_F(Retries, TheLoginIsRetried) {
    const FileSpec file = add(portal::text_file("l", "after the login"));
    portal.add_fault(Fault::reply(Route::login, 502, "bad gateway", "text/plain").limit(1));
    const Result result = run({row(file)}, {"--retries", "1"});

    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(portal.count(Route::login), 2u);
    EXPECT_TRUE(contains(result.err, "login: "));
    EXPECT_TRUE(lacks(result.out, "bad gateway"));
    EXPECT_EQ(read_file(output() / "l"), "after the login");
}

// Without --retries (and without http/retries) a transient failure fails the row at once.
TEST_F(Retries, NoRetriesUnlessAskedFor) {
    const FileSpec file = add(portal::text_file("once", "x"));
    portal.add_fault(Fault::reply(Route::drs_object, 503, "{}").limit(1));
    const Result result = run({row(file)});

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(count("once", Route::drs_object), 1u);
    EXPECT_TRUE(contains(result.out, "<Response [503]>"));
    EXPECT_TRUE(lacks(result.err, "retry"));
}

// A download URL that the store no longer takes is replaced by a fresh one from the access
// endpoint, apart from the retries; the service's 401 is met with a new login.
TEST_F(Retries, AnExpiredUrlGetsANewOneAndARefusedTokenANewLogin) {
    const std::string expired =
        "<?xml version=\"1.0\"?><Error><Code>AccessDenied</Code><Message>Request has expired</Message></Error>";
    struct Case {
        const char* what;
        Fault fault;
        std::size_t access_requests;
        std::size_t logins;
    };
    const Case cases[] = {
        {"403 from the store", Fault::reply(Route::file, 403, expired, "application/xml"), 2, 1},
        {"401 from the store", Fault::reply(Route::file, 401, "", "text/plain"), 2, 1},
        {"400 saying it expired", Fault::reply(Route::file, 400, "<Error><Code>ExpiredToken</Code></Error>"), 2, 1},
        {"401 from the record", Fault::reply(Route::drs_object, 401, "{}"), 1, 2},
        {"401 from the access", Fault::reply(Route::drs_access, 401, "{}"), 2, 2},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        portal.clear_faults();
        portal.clear_requests();
        const FileSpec file = add(portal::text_file("x" + std::to_string(++n), "the bytes"));
        portal.add_fault(Fault(c.fault).for_id(file.id).limit(1));
        const Result result = run({row(file)}, {"--retries", "1", "--checksum"});

        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(count(file.id, Route::drs_access), c.access_requests);
        EXPECT_EQ(portal.count(Route::login), c.logins);
        EXPECT_TRUE(lacks(result.err, "retry 1 of 1"));  // no retry spent on it
        for (const auto& download : portal.requests(Route::file)) EXPECT_FALSE(download.has_header("Authorization"));
    }
}

// Fresh URLs are bounded: a store that refuses every one fails the row after five.
TEST_F(Retries, AtMostFiveFreshUrlsAFile) {
    const FileSpec file = add(portal::text_file("refused", "x"));
    portal.add_fault(Fault::reply(Route::file, 403, "<Error><Code>AccessDenied</Code></Error>", "application/xml"));
    const Result result = run({row(file)}, {"--retries", "2"});

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(count("refused", Route::drs_access), 6u);
    EXPECT_TRUE(contains(result.err, "(5 of 5)"));
    EXPECT_TRUE(contains(failure_line(result.err, file.name, file.id), "HTTP status 403"));
}

// Without retries an expired URL fails the row as it always did: nothing is asked again.
TEST_F(Retries, WithoutRetriesARefusedUrlIsNotReplaced) {
    const FileSpec file = add(portal::text_file("plain403", "x"));
    portal.add_fault(Fault::reply(Route::file, 403, "", "text/plain"));
    const Result result = run({row(file)});

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(count("plain403", Route::drs_access), 1u);
    EXPECT_EQ(portal.count(Route::login), 1u);
}

// A count that does not fit is refused before anything is sent.
TEST_F(Retries, ARetryCountThatDoesNotFitIsRefusedBeforeAnyRequest) {
    const FileSpec file = add(portal::text_file("r", "x"));
    for (const char* value : {"101", "-1", "two", "", "1.5"}) {
        const Result result = run({row(file)}, {"--retries", value});
        EXPECT_EQ(result.status, 2) << value;
        EXPECT_TRUE(contains(result.err, "--retries")) << value;
        EXPECT_TRUE(lacks(result.out, "Starting the Download Process")) << value;
    }
    EXPECT_EQ(portal.count(), 0u);
}

}  // namespace
}  // namespace brenvik::e2e

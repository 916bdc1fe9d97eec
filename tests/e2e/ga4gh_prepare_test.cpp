// drs/profile ga4gh: a server that answers 202 Accepted while it stages a file is asked again
// after the wait it gives (capped by http/retry-max-delay), without spending --retries, until it
// answers or 30 more requests have been made. The portal's profile takes a 202 as a refusal.

#include "site.h"

namespace brenvik::e2e {
namespace {

InstallOptions preparing_options(const std::string& profile) {
    InstallOptions options = quick_retries();  // retry-max-delay 0.05: every wait is cut short
    options.extra = "drs:\n  profile: " + profile + "\n";
    return options;
}

class Preparing : public DrsRun {
protected:
    explicit Preparing(const std::string& profile = "ga4gh") : DrsRun(preparing_options(profile)) {}

    static Fault accepted(Route route) { return Fault::reply(route, 202, R"({"msg":"staging"})"); }
    Result run_one() const { return run({row(file_)}, {"--checksum"}); }
    std::size_t answered(Route route, int status) const {
        std::size_t n = 0;
        for (const auto& r : portal.requests(route)) n += r.status == status ? 1 : 0;
        return n;
    }

    FileSpec file_ = add_text("a", "/s/a.txt");
};

class PortalPreparing : public Preparing {
protected:
    PortalPreparing() : Preparing("portal") {}
};

// A few 202s, with every kind of Retry-After, from either request: the file then arrives, the
// waits said on standard error, no retry spent (there is none to spend).
TEST_F(Preparing, A202IsAskedAgainUntilTheFileIsReady) {
    const char* retry_afters[] = {"", "1", "86400", "soon"};
    for (const Route route : {Route::drs_object, Route::drs_access}) {
        for (const char* retry_after : retry_afters) {
            SCOPED_TRACE(portal::to_string(route) + " Retry-After '" + retry_after + "'");
            portal.clear_faults();
            portal.clear_requests();
            fs::remove_all(output());
            Fault fault = accepted(route).limit(3);
            if (*retry_after != '\0') fault = std::move(fault).with_header("Retry-After", retry_after);
            portal.add_fault(std::move(fault));
            const Result result = run_one();

            EXPECT_EQ(result.status, 0) << result.err;
            EXPECT_EQ(read_file(local(file_)), *file_.content);
            EXPECT_TRUE(contains(result.err, "DRS object 'a': the file is being prepared (202 Accepted to the "));
            EXPECT_TRUE(contains(result.err, "asking again in 0.1 s (3 of 30)\n")) << result.err;
            EXPECT_TRUE(lacks(result.err, "(4 of 30)"));
            EXPECT_TRUE(lacks(result.out, "<Response [202]>"));
            EXPECT_EQ(answered(route, 202), 3u);
            EXPECT_EQ(answered(route, 200), 1u);
        }
    }
}

// A server that never gets the file ready: 30 more requests, then the row fails naming the 202;
// the other rows go on.
TEST_F(Preparing, A202ForeverFailsTheRowAfterThirtyMoreRequests) {
    const FileSpec other = add_text("b", "/s/b.txt");
    portal.add_fault(accepted(Route::drs_access).for_id("a"));
    const Result result = run({row(file_), row(other)}, {"--checksum", "--retries", "2"});

    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(
        contains(result.err, "a.txt (a): " + portal.drs_endpoint() +
                                 "/a/access/https-1: "
                                 "the access request was answered 202 Accepted 31 times: the file is still being "
                                 "prepared\n"))
        << result.err;
    EXPECT_TRUE(lacks(result.err, "retry 1 of 2"));  // a 202 spends no retry
    EXPECT_EQ(answered(Route::drs_access, 202), 31u);
    EXPECT_EQ(read_file(local(other)), *other.content);
    EXPECT_FALSE(fs::exists(local(file_)));
}

// A Retry-After that names a moment gone by, or one more than a day ahead, is no plan of the
// server's: the row fails naming it, after that one request; the other rows go on.
TEST_F(Preparing, A202WhoseRetryAfterIsGoneByOrAbsurdlyFarFailsItsRow) {
    const FileSpec other = add_text("b", "/s/b.txt");
    const std::pair<const char*, const char*> cases[] = {
        {"Thu, 01 Jan 1970 00:00:00 GMT", "a time gone by"},
        {"99999999999", "more than a day ahead"},
        {"Fri, 31 Dec 9999 23:59:59 GMT", "more than a day ahead"},
    };
    for (const auto& [retry_after, reason] : cases) {
        SCOPED_TRACE(retry_after);
        portal.clear_faults();
        portal.clear_requests();
        fs::remove_all(output());
        portal.add_fault(accepted(Route::drs_object).for_id("a").with_header("Retry-After", retry_after));
        const Result result = run({row(file_), row(other)}, {"--checksum"});

        EXPECT_EQ(result.status, 1);
        EXPECT_TRUE(contains(result.err, "a.txt (a): " + portal.drs_endpoint() +
                                             "/a: the DRS object request was answered 202 Accepted with Retry-After '" +
                                             retry_after + "', " + reason + ": not asked again\n"))
            << result.err;
        EXPECT_EQ(answered(Route::drs_object, 202), 1u);
        EXPECT_EQ(read_file(local(other)), *other.content);
    }
}

// The portal's own profile: a 202 is a refusal, printed, as always.
TEST_F(PortalPreparing, A202IsARefusal) {
    portal.add_fault(accepted(Route::drs_object));
    const Result result = run_one();

    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(contains(result.out, "<Response [202]>\n"));
    EXPECT_TRUE(lacks(result.err, "being prepared"));
    EXPECT_EQ(portal.requests(Route::drs_object).size(), 1u);
}

}  // namespace
}  // namespace brenvik::e2e

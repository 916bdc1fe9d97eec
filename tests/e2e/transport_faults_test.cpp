// The real binary against a portal whose transport misbehaves: a reply that spoils its kept-alive
// connection, a drip that never stalls, a login redirected to another origin, partial content.

#include "site.h"

#include <gtest/gtest.h>

namespace brenvik::e2e {
namespace {

// The rows after a reply that sent more than its Content-Length ride on the same connection in a
// one-process run: the next request is sent again on a new connection, and every row succeeds.
TEST(TransportFaults, BytesBeyondALengthDoNotFailTheNextRow) {
    Site site;
    const auto first = site.add_text("a");
    const auto second = site.add_text("b");
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\ncontent of a\n";
    site.portal.add_fault(
        Fault::raw_reply(Route::file, reply + "and bytes nobody announced", Fault::After::keep_open, reply.size())
            .for_id("a"));
    const Result r = site.run(site.manifest({first, second}), {"--processes", "1", "--checksum"});

    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, report(first.name, first.id, "Successful")));
    EXPECT_TRUE(contains(r.out, report(second.name, second.id, "Successful")));
    EXPECT_EQ(read_file(site.local(second)), "content of b\n");
    EXPECT_EQ(site.portal.requests(Route::drs_object).size(), 3u);  // b's object request went twice
}

// One byte every 500 ms never trips the 10 s stall time-out; the low-speed rule ends the login and
// a download alike, and names itself.
TEST(TransportFaults, ADripIsEndedByTheLowSpeedRule) {
    InstallOptions install;
    install.stall_timeout = 10;
    install.low_speed_limit = 1024;
    install.low_speed_time = 3;
    const std::string rule =
        "less than 1024 bytes a second for 3 seconds (http/low-speed-limit, http/low-speed-time), transfer abandoned";
    {
        SCOPED_TRACE("login");
        Site site({}, install);
        const auto file = site.add_text("a");
        site.portal.add_fault(Fault::drip(Route::login, 500));
        const Result r = site.run(site.manifest({file}));
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.err, "brenvik-cli: error: POST " + site.portal.token_endpoint() + ": " + rule + "\n"));
        EXPECT_EQ(site.portal.count(Route::file), 0u);
    }
    {
        SCOPED_TRACE("download");
        Site site({}, install);
        portal::FileSpec file = site.add_text("a");
        site.portal.add_fault(Fault::drip(Route::file, 500));
        const Result r = site.run(site.manifest({file}));
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(
            contains(failure_line(r.err, file.name, file.id), "GET " + site.portal.base_url() + "/files/a: " + rule));
        EXPECT_FALSE(fs::exists(site.local(file)));
    }
}

// The login form, password included, goes to the login endpoint's own origin only.
TEST(TransportFaults, TheLoginFollowsRedirectsOnlyWithinItsOrigin) {
    Site site;
    const auto file = site.add_text("a");
    const fs::path manifest = site.manifest({file});

    site.portal.add_fault(Fault::redirect(Route::login, "${base}/auth/token?moved", 307).limit(1));
    const Result within = site.run(manifest);
    EXPECT_EQ(within.status, 0) << within.err;
    EXPECT_EQ(site.portal.count(Route::login), 2u);

    site.portal.clear_requests();
    site.portal.add_fault(Fault::redirect(Route::login, "${other_base}/auth/token", 307).limit(1));
    const Result elsewhere = site.run(manifest);
    EXPECT_EQ(elsewhere.status, 1);
    EXPECT_TRUE(contains(elsewhere.err,
                         "brenvik-cli: error: POST " + site.portal.token_endpoint() +
                             ": refusing a redirect to https://localhost:" + std::to_string(site.portal.port())));
    const auto seen = site.portal.requests();
    ASSERT_EQ(seen.size(), 1u) << "the form went on";
    EXPECT_EQ(seen[0].header("Host"), "127.0.0.1:" + std::to_string(site.portal.port()));
    EXPECT_TRUE(lacks(elsewhere.err, site.portal.user().password));
}

// A part of a file is not the file: the row fails and nothing is written.
TEST(TransportFaults, PartialContentFailsTheRow) {
    struct Case {
        const char* what;
        std::string head;
        const char* error;
    };
    const Case cases[] = {
        {"206", "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-3/13\r\n", "partial content (status 206)"},
        {"200 with Content-Range", "HTTP/1.1 200 OK\r\nContent-Range: bytes 0-3/13\r\n",
         "partial content (a Content-Range header)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Site site;
        const auto file = site.add_text("a");
        site.portal.add_fault(Fault::raw_reply(Route::file, c.head + "Content-Length: 4\r\n\r\ncont"));
        const Result r = site.run(site.manifest({file}));
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(failure_line(r.err, file.name, file.id), c.error));
        EXPECT_TRUE(lacks(r.out, "File Name:"));
        EXPECT_FALSE(fs::exists(site.local(file)));
        EXPECT_FALSE(fs::exists(site.local(file).string() + ".part"));
    }
}

}  // namespace
}  // namespace brenvik::e2e

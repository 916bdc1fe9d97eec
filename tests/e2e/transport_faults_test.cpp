// The real binary against a portal whose transport misbehaves: a reply that spoils its kept-alive
// connection, a drip that never stalls, a login redirected to another origin, partial content, a
// TLS handshake cut by the peer, a certificate that can't be verified.

#include "site.h"

#include <gtest/gtest.h>

#include <atomic>
#include <poll.h>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace brenvik::e2e {
namespace {

// Accepts TCP connections on 127.0.0.1 and, once the client's first TLS bytes have come, resets
// each or ends its stream (a handshake that the network breaks), or answers it in plain HTTP (a
// server that speaks no TLS). Counts them; stops serving when it goes.
class HandshakeCutter {
public:
    enum class Cut { reset, end_of_stream, plain_http };
    explicit HandshakeCutter(Cut cut = Cut::reset)
        : cut_how_(cut), socket_(LoopbackSocket::listening), thread_([this] { serve(); }) {}
    ~HandshakeCutter() {
        stop_ = true;
        thread_.join();
    }
    HandshakeCutter(const HandshakeCutter&) = delete;
    HandshakeCutter& operator=(const HandshakeCutter&) = delete;

    std::string base_url() const { return "https://127.0.0.1:" + std::to_string(socket_.port()); }
    unsigned cut() const { return cut_; }

private:
    void serve() {
        while (!stop_) {
            pollfd listening{socket_.fd(), POLLIN, 0};
            if (::poll(&listening, 1, 50) <= 0) continue;
            const int fd = ::accept4(socket_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++cut_;
            pollfd hello{fd, POLLIN, 0};
            char bytes[512];
            if (::poll(&hello, 1, 10000) > 0) (void)!::read(fd, bytes, sizeof bytes);
            if (cut_how_ == Cut::reset) {
                const linger reset{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            } else {
                if (cut_how_ == Cut::plain_http) {
                    const std::string_view reply = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
                    (void)!::write(fd, reply.data(), reply.size());
                }
                // Read on until the client has gone: closing with its bytes unread would reset.
                ::shutdown(fd, SHUT_WR);
                while (::poll(&hello, 1, 10000) > 0 && ::read(fd, bytes, sizeof bytes) > 0) {
                }
            }
            ::close(fd);
        }
    }

    Cut cut_how_;
    LoopbackSocket socket_;
    std::atomic<bool> stop_{false};
    std::atomic<unsigned> cut_{0};
    std::thread thread_;  // last: it starts once the rest is there
};

// The configuration of `site` with its login endpoint at `endpoint`.
void move_login(const Site& site, const std::string& endpoint) {
    std::string config = read_file(site.install.config_file());
    const std::string from = site.portal.token_endpoint();
    config.replace(config.find(from), from.size(), endpoint);
    site.install.write_config(config);
}

enum class Place { row, login };

// Runs the one row of `file` with three retries, its login or its download (as `place` says) sent
// to another server: to `token_url` or to `file_url`.
Result run_elsewhere(Site& site, const FileSpec& file, Place place, const std::string& token_url,
                     const std::string& file_url) {
    if (place == Place::login) {
        move_login(site, token_url);
    } else {
        site.portal.add_fault(Fault::set_member(Route::drs_access, "url", file_url));
    }
    return site.run(site.manifest({file}), {"--retries", "3"});
}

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

// A download host whose name can't be resolved fails its own row only: the worker's next requests,
// to the service and to downloads alike, go on as before.
TEST(TransportFaults, AHostNameThatCannotBeResolvedFailsOnlyItsRow) {
    Site site;
    const auto first = site.add_text("a");
    const auto second = site.add_text("b");
    const auto third = site.add_text("c");
    site.portal.add_fault(
        Fault::reply(Route::drs_access, 200, R"({"url": "https://no-such-host.invalid/files/a"})").for_id("a"));
    const Result r = site.run(site.manifest({first, second, third}), {"--processes", "1", "--checksum"});

    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "a.txt (a): GET https://no-such-host.invalid/files/a: ")) << r.err;
    EXPECT_TRUE(contains(r.err, "1 of 3 files failed")) << r.err;
    EXPECT_EQ(read_file(site.local(second)), "content of b\n");
    EXPECT_EQ(read_file(site.local(third)), "content of c\n");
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

// A handshake that the peer resets or ends is a connection that could not be made: waiting may
// cure it, so --retries asks again, at a row and at the login alike.
TEST(TransportFaults, AHandshakeBrokenOffByThePeerIsRetried) {
    using Cut = HandshakeCutter::Cut;
    struct Case {
        const char* what;
        Cut cut;
        Place place;
    };
    const Case cases[] = {{"reset at a row", Cut::reset, Place::row},
                          {"reset at the login", Cut::reset, Place::login},
                          {"end of stream at a row", Cut::end_of_stream, Place::row},
                          {"end of stream at the login", Cut::end_of_stream, Place::login}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Site site({}, quick_retries());
        const auto file = site.add_text("a");
        const HandshakeCutter cutter(c.cut);
        const Result r =
            run_elsewhere(site, file, c.place, cutter.base_url() + "/auth/token", cutter.base_url() + "/files/a?sig=x");

        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(cutter.cut(), 4u) << r.err;
        EXPECT_TRUE(contains(r.err, "; retry 1 of 3 in ")) << r.err;
        EXPECT_TRUE(contains(r.err, "; retry 3 of 3 in ")) << r.err;
        EXPECT_FALSE(fs::exists(site.local(file)));
    }
}

// A certificate that can't be verified, or is for another host, is refused once, with --retries
// too: no wait makes it trustworthy.
TEST(TransportFaults, ACertificateThatCannotBeVerifiedIsNotRetried) {
    for (const Place place : {Place::row, Place::login}) {
        for (const portal::CertKind kind :
             {portal::CertKind::untrusted_ca, portal::CertKind::expired, portal::CertKind::wrong_host}) {
            SCOPED_TRACE((place == Place::row ? "row, " : "login, ") + portal::to_string(kind));
            portal::PortalOptions options;
            options.certificate = kind;
            portal::Portal other(options);
            const auto served = other.add_file(portal::text_file("a", "x"));
            Site site({}, quick_retries());
            const auto file = site.add(portal::text_file("a", "x"));
            const Result r = run_elsewhere(site, file, place, other.token_endpoint(), other.download_url(served.id));

            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(other.connections_accepted(), 1u) << r.err;
            EXPECT_EQ(other.count(), 0u) << "a request got through the TLS handshake";
            EXPECT_TRUE(lacks(r.err, "retry")) << r.err;
        }
    }
}

// A server that answers the handshake in plain HTTP will answer the same way again.
TEST(TransportFaults, AServerThatSpeaksNoTlsIsNotRetried) {
    for (const Place place : {Place::row, Place::login}) {
        SCOPED_TRACE(place == Place::row ? "row" : "login");
        Site site({}, quick_retries());
        const auto file = site.add_text("a");
        const HandshakeCutter plain(HandshakeCutter::Cut::plain_http);
        const Result r =
            run_elsewhere(site, file, place, plain.base_url() + "/auth/token", plain.base_url() + "/files/a?sig=x");

        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(plain.cut(), 1u) << r.err;
        EXPECT_TRUE(lacks(r.err, "retry")) << r.err;
    }
}

// User-info in a download URL is a secret like its signature: neither a failure line, a retry
// line nor --results shows it.
TEST(TransportFaults, UserInfoInADownloadUrlIsNeverShown) {
    Site site({}, quick_retries());
    const auto file = site.add_text("a");
    const LoopbackSocket closed(LoopbackSocket::bound);
    const std::string host = "127.0.0.1:" + std::to_string(closed.port());
    site.portal.add_fault(
        Fault::set_member(Route::drs_access, "url", "https://agent-in-url:pw-in-url@" + host + "/files/a?sig=x"));
    const Result r = site.run(site.manifest({file}), {"--retries", "1", "--results", "results.tsv"});

    EXPECT_EQ(r.status, 1);
    const std::string results = read_file(site.install.work_dir() / "results.tsv");
    for (const std::string& shown : {r.out, r.err, results}) {
        EXPECT_TRUE(lacks(shown, "pw-in-url"));
        EXPECT_TRUE(lacks(shown, "agent-in-url"));
    }
    const std::string url = "GET https://***@" + host + "/files/a: ";
    EXPECT_TRUE(contains(r.err, "; retry 1 of 1 in "));
    EXPECT_EQ(occurrences(r.err, url), 2u) << r.err;  // the retry line and the failure line
    EXPECT_TRUE(contains(results, url)) << results;
}

}  // namespace
}  // namespace brenvik::e2e

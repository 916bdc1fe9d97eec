// brenvik::net::Client against the test portal: real TLS on loopback, no mocks.

#include "harness.h"
#include "net/http.h"
#include "net/streams.h"
#include "nginx.h"
#include "portal/content.h"
#include "portal/portal.h"
#include "util/digest.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <thread>

namespace brenvik {
namespace {

using portal::Fault;
using portal::Portal;
using portal::Route;
using namespace std::chrono_literals;

// Trusts only the portal's own CA file; the last field is passed as the stall timeout in seconds,
// which StallTimeoutEndsABodyThatStopsArriving lowers from 10 to 2 to make the client give up
// early.
net::Options trusting(const Portal& p, long stall_timeout = 10) {
    return net::Options{p.ca_file().string(), 5, stall_timeout};
}

net::Request get(std::string url, std::vector<net::Header> headers = {}) {
    return net::Request{net::Method::get, std::move(url), std::move(headers), ""};
}

// Only the DRS and service routes get the portal's token; a signed download URL is fetched with no
// headers at all, as DownloadSendsNoHeaderOfItsOwn checks.
std::vector<net::Header> bearer(const Portal& p) { return {{"Authorization", "bearer " + p.access_token()}}; }

// Keeps what arrives, and the status it was told first.
class KeepSink : public net::Sink {
public:
    // Counting the calls lets tests check that begin() runs exactly once, even when libcurl
    // resends a request on a new connection, and not at all when a reply is refused before its
    // body.
    void begin(const net::ReplyHead& head) override {
        ++begins;
        status = head.status;
    }
    void write(const char* data, std::size_t size) override {
        // Any body byte that arrives before begin(), or after a second begin(), fails the test
        // here, so each sink also checks the order in which the client calls it.
        EXPECT_EQ(begins, 1) << "body bytes before begin()";
        body.append(data, size);
    }
    // Public fields so that each test can read what the sink saw straight after the call returns.
    int begins = 0;
    long status = 0;
    std::string body;
};

// Digests what arrives without keeping it.
class Md5Sink : public net::Sink {
public:
    // The 64 MiB stream is checked through this digest and byte count, so the body never has to be
    // held in memory.
    void begin(const net::ReplyHead&) override {}
    void write(const char* data, std::size_t size) override {
        digest_.update(data, size);
        bytes += size;
    }
    std::string hex() { return digest_.hex(); }
    std::uint64_t bytes = 0;

private:
    util::Digest digest_{"md5"};
};

TEST(NetClient, RefusesEveryUrlThatIsNotHttpsBeforeSending) {
    Portal p;
    p.add_file(portal::text_file("a", "x"));
    net::Client client(trusting(p));
    const std::string rest = "127.0.0.1:" + std::to_string(p.port()) + "/drs/objects/a";
    // Plain http in either case, another scheme, a bare host and a file URL: each must be refused
    // with a message saying "not https".
    for (const std::string& url :
         std::vector<std::string>{"http://" + rest, "HTTP://" + rest, "ftp://" + rest, rest, "file:///etc/passwd"}) {
        try {
            client.fetch(get(url, bearer(p)));
            ADD_FAILURE() << url << " was fetched";
        } catch (const net::HttpError& e) {
            EXPECT_NE(std::string(e.what()).find("not https"), std::string::npos) << e.what();
        }
    }
    // No request counted and no connection accepted proves the scheme is checked before any socket
    // is opened.
    EXPECT_EQ(p.count(), 0u);
    EXPECT_EQ(p.connections_accepted(), 0u);
}

TEST(NetClient, TrustedCertificateWorksForBothNamesOfTheServer) {
    Portal p;
    p.add_file(portal::text_file("a", "hello"));
    net::Client client(trusting(p));
    for (const std::string& base : {p.base_url(), p.other_base_url()}) {
        const net::Response r = client.fetch(get(base + "/drs/objects/a", bearer(p)));
        EXPECT_EQ(r.status, 200) << base;
        EXPECT_NE(r.body.find("\"id\":\"a\""), std::string::npos) << r.body;
    }
}

TEST(NetClient, RefusesServersItCannotVerify) {
    struct Case {
        portal::CertKind cert;
        bool trust_ca_file;
    };
    // Three bad certificates with the CA file trusted, then a good certificate with an empty CA
    // path, so only the system store is used, which does not hold the portal's CA.
    for (const Case c : {Case{portal::CertKind::untrusted_ca, true}, Case{portal::CertKind::expired, true},
                         Case{portal::CertKind::wrong_host, true}, Case{portal::CertKind::trusted, false}}) {
        SCOPED_TRACE(portal::to_string(c.cert) + (c.trust_ca_file ? " with ca.pem" : " with the system store"));
        portal::PortalOptions options;
        options.certificate = c.cert;
        Portal p(options);
        net::Client client(net::Options{c.trust_ca_file ? p.ca_file().string() : "", 5, 10});
        EXPECT_THROW(client.fetch(get(p.drs_endpoint() + "/a", bearer(p))), net::HttpError);
        // A count of zero means every failure came during the TLS handshake, before any request
        // reached the portal.
        EXPECT_EQ(p.count(), 0u) << "a request got through";
    }
}

TEST(NetClient, RedirectToAnotherHostDropsTheAuthorizationHeader) {
    Portal p;
    p.add_file(portal::text_file("a", "hello"));
    p.add_fault(Fault::redirect_other_host(Route::drs_object));
    net::Client client(trusting(p));

    // As the DRS client sends them. libcurl drops only the Authorization header on the way to
    // another host; Content-Type still goes along.
    std::vector<net::Header> headers = bearer(p);
    headers.push_back({"Content-Type", "application/json"});
    const net::Response r = client.fetch(get(p.drs_endpoint() + "/a", headers));

    const auto seen = p.requests(Route::drs_object);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].header("Host"), "127.0.0.1:" + std::to_string(p.port()));
    EXPECT_EQ(seen[0].header("Authorization"), "bearer " + p.access_token());
    EXPECT_EQ(seen[1].header("Host"), "localhost:" + std::to_string(p.port()));
    EXPECT_FALSE(seen[1].has_header("Authorization"));
    // The token was dropped on the way, so the second host answers 401, and fetch returns that
    // status instead of throwing.
    EXPECT_EQ(r.status, 401);  // the other host wants a token it was not given
}

TEST(NetClient, RedirectToPlainHttpIsRefused) {
    Portal p;
    p.add_file(portal::text_file("a", "hello"));
    // The portal fills ${port} and ${id} in the target, so this redirect points at the same file
    // on the same port over plain http.
    p.add_fault(Fault::redirect(Route::file, "http://127.0.0.1:${port}/files/${id}"));
    net::Client client(trusting(p));
    KeepSink sink;
    EXPECT_THROW(client.stream(get(p.download_url("a")), sink), net::HttpError);
    // Only the first https request reached the portal, and the sink got nothing, because the http
    // target was never fetched.
    EXPECT_EQ(p.count(Route::file), 1u);
    EXPECT_TRUE(sink.body.empty());
}

TEST(NetClient, StallTimeoutEndsABodyThatStopsArriving) {
    Portal p;
    p.add_file(portal::generated_file("big", 1 << 20));
    // The portal sends the first 1000 bytes of the body and then holds the reply open, 120 seconds
    // by the comment below.
    p.add_fault(Fault::stall_after(1000, 120));
    net::Client client(trusting(p, 2));
    KeepSink sink;

    const auto began = std::chrono::steady_clock::now();
    EXPECT_THROW(client.stream(get(p.download_url("big")), sink), net::HttpError);
    // Far below the portal's 120 s stall: the client gave up by itself. (libcurl's speed check
    // averages over a few seconds, so the 2 s stall timeout ends it after some 8 s.)
    EXPECT_LT(std::chrono::steady_clock::now() - began, 60s);
    // The sink keeps exactly the bytes that came before the stall, which is the first 1000 bytes
    // of the generated content.
    EXPECT_EQ(sink.body, portal::generated_content(1000, 1));

    // The stalled reply must not hold the portal up either.
    const auto stopping = std::chrono::steady_clock::now();
    // Stopping is timed so that a handler still stuck in its stall cannot keep the portal from
    // shutting down.
    p.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 10s);
}

TEST(NetClient, BodyBrokenOffMidwayIsAnHttpError) {
    Portal p;
    p.add_file(portal::generated_file("f", 100000, 5));
    // The body is cut after 4113 bytes, a point that lies off any 4 KiB boundary, of a 100000-byte
    // file.
    p.add_fault(Fault::break_after(4096 + 17));
    net::Client client(trusting(p));
    KeepSink sink;
    try {
        client.stream(get(p.download_url("f")), sink);
        ADD_FAILURE() << "a broken body was taken as complete";
    } catch (const net::HttpError& e) {
        const std::string what = e.what();
        // The error names the download URL, whose query holds the signature; it must show the path
        // but leave the sig= part out.
        EXPECT_NE(what.find(p.base_url() + "/files/f"), std::string::npos) << what;
        EXPECT_EQ(what.find("sig="), std::string::npos) << "the signature must not be shown: " << what;
    }
    // Whatever arrived before the break was already passed on to the sink: exactly the first 4113
    // bytes.
    EXPECT_EQ(sink.body, portal::generated_content(100000, 5).substr(0, 4096 + 17));
}

TEST(NetClient, ResetConnectionIsAnHttpErrorAndTheNextRequestWorks) {
    Portal p;
    p.add_file(portal::text_file("a", "hello"));
    // limit(1) resets only the first request; the second one comes on a fresh connection, so two
    // are accepted in all.
    p.add_fault(Fault::reset(Route::drs_object).limit(1));
    net::Client client(trusting(p));
    const std::string url = p.drs_endpoint() + "/a";
    EXPECT_THROW(client.fetch(get(url, bearer(p))), net::HttpError);
    EXPECT_EQ(client.fetch(get(url, bearer(p))).status, 200);
    EXPECT_EQ(p.connections_accepted(), 2u);
}

// libcurl sends a request again, once, on a new connection when a reused one dies before any
// reply byte: a reset on a kept-alive connection is absorbed, not an error.
TEST(NetClient, ResetOfAReusedConnectionIsRetriedOnANewOne) {
    Portal p;
    p.add_file(portal::text_file("a", "hello"));
    net::Client client(trusting(p));
    const std::string url = p.drs_endpoint() + "/a";
    // The first request leaves a kept-alive connection, so the fault below hits a reused one, the
    // only case that libcurl resends by itself.
    EXPECT_EQ(client.fetch(get(url, bearer(p))).status, 200);
    p.add_fault(Fault::reset(Route::drs_object).limit(1));
    EXPECT_EQ(client.fetch(get(url, bearer(p))).status, 200);
    // The first request, the reset attempt and its resend make three; the resend opened the second
    // connection.
    EXPECT_EQ(p.count(Route::drs_object), 3u);
    EXPECT_EQ(p.connections_accepted(), 2u);
}

TEST(NetClient, ReusesOneConnectionForManyRequests) {
    Portal p;
    p.add_file(portal::text_file("a", "hello"));
    net::Client client(trusting(p));
    // Five API fetches and five streamed downloads alternate on one Client, ten requests in all.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(client.fetch(get(p.drs_endpoint() + "/a", bearer(p))).status, 200);
        KeepSink sink;
        EXPECT_EQ(client.stream(get(p.download_url("a")), sink), 200);
        EXPECT_EQ(sink.body, "hello");
    }
    const auto seen = p.requests();
    ASSERT_EQ(seen.size(), 10u);
    for (const auto& r : seen) {
        // The same portal connection id and the same client port on every request show that one
        // TCP connection carried all ten.
        EXPECT_EQ(r.connection, seen[0].connection);
        EXPECT_EQ(r.remote_port, seen[0].remote_port);
    }
    EXPECT_EQ(p.connections_accepted(), 1u);
}

TEST(NetClient, ReconnectsWhenTheServerClosedAnIdleConnection) {
    portal::PortalOptions options;
    options.keep_alive_seconds = 1;
    Portal p(options);
    p.add_file(portal::text_file("a", "hello"));
    net::Client client(trusting(p));
    EXPECT_EQ(client.fetch(get(p.drs_endpoint() + "/a", bearer(p))).status, 200);
    // The wait outlasts the portal's 1-second keep-alive, so the server has already closed the
    // idle connection and the client must open a second one.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(client.fetch(get(p.drs_endpoint() + "/a", bearer(p))).status, 200);
    EXPECT_EQ(p.connections_accepted(), 2u);
}

TEST(NetClient, StreamsABigBodyByteExact) {
    // 64 MiB, generated with seed 42, so generated_md5 can give the expected digest without
    // building the content again.
    constexpr std::uint64_t size = 64ull << 20;
    Portal p;
    p.add_file(portal::generated_file("big", size, 42));
    net::Client client(trusting(p));
    Md5Sink sink;
    EXPECT_EQ(client.stream(get(p.download_url("big")), sink), 200);
    EXPECT_EQ(sink.bytes, size);
    EXPECT_EQ(sink.hex(), portal::generated_md5(size, 42));
}

// Over HTTP/2 too, requests under way at once have a TCP connection each, and a request started as
// another ends (on its handle) goes out while the rest still run.
TEST(NetStreams, OverHttp2EachRequestUnderWayHasAConnectionOfItsOwn) {
    if (!e2e::Nginx::available()) GTEST_SKIP() << "nginx is not installed (scripts/setup installs it)";
    // Twelve 1 MiB ranges of a 12 MiB file, served by nginx from a temporary directory.
    constexpr std::uint64_t range = 1 << 20;
    constexpr std::size_t ranges = 12;
    const portal::TempDir dir("brenvik-served-");
    const std::string content = portal::generated_content(range * ranges, 3);
    std::ofstream(dir.path() / "f", std::ios::binary) << content;
    const e2e::Nginx nginx({dir.path(), "", "4m"});
    net::Client client(net::Options{nginx.ca_file().string(), 5, 10});
    net::Streams streams(client);

    // std::map keeps each element at a fixed address, so the sink passed by reference to start()
    // stays valid while later ranges add entries.
    std::map<std::size_t, KeepSink> sinks;
    std::size_t next = 0;
    const auto start_next = [&] {
        // Range i asks for bytes i MiB up to one below (i+1) MiB; for i = 2 that gives
        // bytes=2097152-3145727, both ends inclusive.
        const std::string bytes = "bytes=" + std::to_string(next * range) + "-" + std::to_string((next + 1) * range - 1);
        // The range number doubles as the stream's tag, so the sink for a range is found by its
        // number.
        streams.start(get(nginx.base_url() + "/files/f", {{"Range", bytes}}), sinks[next], next);
        ++next;
    };
    while (next < 4) start_next();
    std::size_t ended = 0;
    for (const auto deadline = std::chrono::steady_clock::now() + 60s;
         ended < next && std::chrono::steady_clock::now() < deadline;) {
        // wait() returns the streams that ended within 100 ms, possibly none; the 60-second
        // deadline bounds the loop if something hangs.
        for (const net::Streams::Ended& end : streams.wait(100ms)) {
            ++ended;
            // A transport error is rethrown so the test fails with the client's own message.
            if (end.error) std::rethrow_exception(end.error);
            EXPECT_EQ(end.status, 206);
            if (next < ranges) start_next();
        }
    }

    ASSERT_EQ(sinks.size(), ranges);
    // Each sink must hold exactly its own slice of the content, which shows that no range got
    // another range's bytes.
    for (const auto& [i, sink] : sinks) EXPECT_EQ(sink.body, content.substr(i * range, range)) << "range " << i;
    std::set<std::uint64_t> connections;
    const auto seen =
        nginx.requests_once([&](const std::vector<e2e::NginxRequest>& all) { return all.size() >= ranges; });
    EXPECT_EQ(seen.size(), ranges);
    for (const auto& r : seen) {
        EXPECT_EQ(r.protocol, "HTTP/2.0");
        connections.insert(r.connection);
    }
    // The first four ran at once on four connections, and the eight started later reused them
    // instead of opening new ones.
    EXPECT_EQ(connections.size(), 4u);  // four at once from the start, then kept
}

// Streams share the connection cache of the Client they are made beside: an API request, a
// transfer of the Streams and a download after them all go over one connection.
TEST(NetStreams, ShareTheConnectionsOfTheClientTheyAreMadeBeside) {
    Portal p;
    p.add_file(portal::text_file("a", "hello"));
    net::Client client(trusting(p));
    EXPECT_EQ(client.fetch(get(p.drs_endpoint() + "/a", bearer(p))).status, 200);
    {
        // The Streams live in a scope of their own, so the final download runs after they have
        // been destroyed.
        net::Streams streams(client);
        KeepSink sink;
        streams.start(get(p.download_url("a")), sink, 7);
        std::vector<net::Streams::Ended> ended;
        for (const auto deadline = std::chrono::steady_clock::now() + 60s;
             ended.empty() && std::chrono::steady_clock::now() < deadline;) {
            ended = streams.wait(100ms);
        }
        ASSERT_EQ(ended.size(), 1u);
        // The tag given to start() comes back on the Ended record, here 7.
        EXPECT_EQ(ended[0].tag, 7u);
        EXPECT_EQ(ended[0].status, 200);
        EXPECT_EQ(sink.body, "hello");
    }
    KeepSink after;
    EXPECT_EQ(client.stream(get(p.download_url("a")), after), 200);
    EXPECT_EQ(after.body, "hello");
    // The API fetch, the Streams transfer and the later download add up to one accepted
    // connection.
    EXPECT_EQ(p.connections_accepted(), 1u);
}

TEST(NetClient, DownloadSendsNoHeaderOfItsOwn) {
    Portal p;
    p.add_file(portal::text_file("a", "hello"));
    net::Client client(trusting(p));
    KeepSink sink;
    client.stream(get(p.download_url("a")), sink);
    const auto seen = p.requests(Route::file);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(seen[0].has_header("Authorization"));
    EXPECT_FALSE(seen[0].has_header("Content-Type"));
    // The query sent is exactly the sig= part of the signed URL: nothing added, nothing dropped.
    EXPECT_EQ(seen[0].query, "sig=" + p.download_url("a").substr(p.download_url("a").find("sig=") + 4));
}

TEST(NetClient, BeginSeesTheFinalStatusAlsoForAnEmptyBody) {
    Portal p;
    p.add_file(portal::text_file("a", "hello"));
    // A 204 with no body: begin() must still be called once, with the final status.
    p.add_fault(Fault::reply(Route::file, 204, "", "text/plain"));
    net::Client client(trusting(p));
    KeepSink sink;
    EXPECT_EQ(client.stream(get(p.download_url("a")), sink), 204);
    EXPECT_EQ(sink.begins, 1);
    EXPECT_EQ(sink.status, 204);
    EXPECT_TRUE(sink.body.empty());
}

TEST(NetClient, ErrorStatusesAreRepliesNotExceptions) {
    Portal p;
    net::Client client(trusting(p));
    // A 404 comes back as a Response with its body, not as an HttpError.
    const net::Response r = client.fetch(get(p.drs_endpoint() + "/missing", bearer(p)));
    EXPECT_EQ(r.status, 404);
    EXPECT_NE(r.body.find("missing"), std::string::npos);
}

TEST(NetClient, AnExceptionFromTheSinkReachesTheCaller) {
    struct Refusing : net::Sink {
        void begin(const net::ReplyHead&) override {}
        // The first body bytes make the sink throw, which stands for a failed disk write.
        void write(const char*, std::size_t) override { throw std::runtime_error("disk full"); }
    } sink;
    Portal p;
    p.add_file(portal::generated_file("f", 1 << 20));
    net::Client client(trusting(p));
    try {
        client.stream(get(p.download_url("f")), sink);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        // The sink's own exception type and message reach the caller, not an HttpError wrapping
        // them.
        EXPECT_STREQ(e.what(), "disk full");
    }
    // The handle is still good afterwards.
    EXPECT_EQ(client.fetch(get(p.drs_endpoint() + "/f", bearer(p))).status, 200);
}

TEST(NetClient, FetchRefusesAReplyLargerThan16MiB) {
    Portal p;
    // One byte more than 16 MiB, so fetch must refuse the reply instead of buffering it.
    p.add_file(portal::generated_file("f", (16u << 20) + 1));
    net::Client client(trusting(p));
    EXPECT_THROW(client.fetch(get(p.download_url("f"))), net::HttpError);
}

TEST(NetClient, PostSendsTheBodyAndTheHeadersInOrder) {
    Portal p;
    net::Client client(trusting(p));
    const net::Request request{net::Method::post,
                               p.data_endpoint() + "/download/token",
                               {{"Authorization", "bearer " + p.access_token()}, {"Content-Type", "application/json"}},
                               R"({"paths":["/a"]})"};
    const net::Response r = client.fetch(request);
    EXPECT_EQ(r.status, 200);
    const auto seen = p.requests(Route::transfer_token);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].body, R"({"paths":["/a"]})");
    const auto names = seen[0].header_names();
    // Comparing the iterators checks that the headers went out in the order they were given.
    const auto auth = std::find(names.begin(), names.end(), "Authorization");
    const auto type = std::find(names.begin(), names.end(), "Content-Type");
    ASSERT_NE(auth, names.end());
    ASSERT_NE(type, names.end());
    EXPECT_LT(auth, type);
    // Exactly one Content-Type, the caller's, and none added by libcurl for the POST body.
    EXPECT_EQ(std::count(names.begin(), names.end(), "Content-Type"), 1) << "one Content-Type, ours";
}

// ---- a connection spoiled by the reply before ----------------------------------------------

// A reply with more bytes than its Content-Length leaves them on the kept-alive connection, where
// the next reply's status line starts with them ("HTTP/0.9"). The request goes again on a new one.
TEST(NetClient, BytesBeyondALengthDoNotBreakTheNextRequestOnTheConnection) {
    Portal p;
    p.add_file(portal::text_file("a", "hello"));
    // The excess comes in a write of its own: libcurl drops excess it finds beside the body.
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
    // Five bytes are promised, but more follow; the extra bytes stay in the connection and spoil
    // the next reply read from it.
    const std::string overlong = reply + ", and more than was said";
    const auto spoiling = [&] {
        // reply.size() marks where the well-formed reply ends, so the excess goes out in a write
        // of its own, as the comment above requires; keep_open leaves the connection alive.
        return Fault::raw_reply(Route::file, overlong, Fault::After::keep_open, reply.size()).limit(1);
    };
    net::Client client(trusting(p));

    p.add_fault(spoiling());
    // This fetch gets its clean body; the DRS request after it reads the excess, fails, and is
    // resent on a new connection.
    EXPECT_EQ(client.fetch(get(p.download_url("a"))).body, "hello");
    EXPECT_EQ(client.fetch(get(p.drs_endpoint() + "/a", bearer(p))).status, 200);

    // A streamed body too, and its sink hears of it once.
    p.add_fault(spoiling());
    EXPECT_EQ(client.fetch(get(p.download_url("a"))).body, "hello");
    KeepSink sink;
    // Here the streamed request is the spoiled one; its resend must still call begin() only once.
    EXPECT_EQ(client.stream(get(p.download_url("a")), sink), 200);
    EXPECT_EQ(sink.begins, 1);
    EXPECT_EQ(sink.body, "hello");

    EXPECT_EQ(p.count(Route::drs_object), 2u);  // the spoiled attempt, and the one on a new connection
    // Two clean downloads plus a spoiled stream and its resend make four file requests, over the
    // first connection and the two new ones.
    EXPECT_EQ(p.count(Route::file), 4u);
    EXPECT_EQ(p.connections_accepted(), 3u);
}

// Once a status line was read, the body may have begun: such a request is never sent again.
TEST(NetClient, AReplyBrokenAfterItsStatusLineIsNotSentAgain) {
    Portal p;
    p.add_file(portal::text_file("a", "hello"));
    net::Client client(trusting(p));
    EXPECT_EQ(client.fetch(get(p.drs_endpoint() + "/a", bearer(p))).status, 200);
    p.add_fault(
        Fault::raw_reply(Route::file, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nzz\r\n")
            .limit(1));
    KeepSink sink;
    EXPECT_THROW(client.stream(get(p.download_url("a")), sink), net::HttpError);
    EXPECT_EQ(sink.body, "hello");
    // Although the connection was a reused one, the request is not sent again once a status line
    // was read.
    EXPECT_EQ(p.count(Route::file), 1u);
}

// ---- the low-speed rule --------------------------------------------------------------------

// One byte every 500 ms never trips the stall time-out; the low-speed rule ends it, on a service
// reply and on a streamed body alike.
TEST(NetClient, ADripIsEndedByTheLowSpeedRule) {
    Portal p;
    p.add_file(portal::text_file("a", std::string(40, 'x')));
    // Route::any drips every reply, login and download alike, a byte every 500 ms, about 2 bytes a
    // second.
    p.add_fault(Fault::drip(Route::any, 500));
    net::Options options = trusting(p, 10);
    // 1024 bytes a second over 2 seconds is far above the drip, while each byte still arrives well
    // within the 10-second stall timeout.
    options.low_speed_limit = 1024;
    options.low_speed_time = 2;
    net::Client client(options);
    const auto user = p.user();
    const net::Request login{net::Method::post,
                             p.token_endpoint(),
                             {},
                             net::form_encode({{"username", user.username}, {"password", user.password}})};
    // stream() is used for the login too, so that both kinds of reply go through a sink.
    for (const net::Request& request : {login, get(p.download_url("a"))}) {
        SCOPED_TRACE(request.url);
        KeepSink sink;
        try {
            client.stream(request, sink);
            ADD_FAILURE() << "the drip ran to its end: " << sink.body;
        } catch (const net::HttpError& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find("less than 1024 bytes a second for 2 seconds (http/low-speed-limit, "
                                "http/low-speed-time), transfer abandoned"),
                      std::string::npos)
                << what;
            EXPECT_EQ(what.find("sig="), std::string::npos) << what;
        }
        // The 40-byte body would take about 20 seconds at the drip's rate; the rule must end it
        // before it is complete.
        EXPECT_LT(sink.body.size(), 40u);
    }
}

// A server that accepts the connection but never shakes hands is the connect time-out, whatever
// the low-speed rule says.
TEST(NetClient, AConnectTimeoutIsNotTakenForTheLowSpeedRule) {
    // The socket accepts connections but never answers, so the TLS handshake never completes.
    const e2e::LoopbackSocket silent(e2e::LoopbackSocket::listening);
    Portal p;
    net::Options options = trusting(p, 30);
    options.connect_timeout = 3;
    // The low-speed window is shorter than the 3-second connect timeout, so the error would name
    // the low-speed rule if that rule applied while connecting.
    options.low_speed_time = 1;
    net::Client client(options);
    try {
        client.fetch(get("https://127.0.0.1:" + std::to_string(silent.port()) + "/x"));
        ADD_FAILURE() << "no error";
    } catch (const net::HttpError& e) {
        EXPECT_EQ(std::string(e.what()).find("low-speed"), std::string::npos) << e.what();
        EXPECT_EQ(std::string(e.what()).find("too slow"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("timeout"), std::string::npos) << e.what();
    }
}

// ---- redirects within the origin ------------------------------------------------------------

TEST(NetClient, ASameOriginRequestFollowsRedirectsOnlyWithinItsOrigin) {
    Portal p;
    const auto user = p.user();
    // same_origin lets redirects be followed only to the same scheme, host and port.
    net::Request login{net::Method::post,
                       p.token_endpoint(),
                       {},
                       net::form_encode({{"username", user.username}, {"password", user.password}}),
                       net::Redirects::same_origin};
    net::Client client(trusting(p));

    // A 307 keeps the method and the form, and this target is on the same origin, so the login is
    // posted twice and the second one carries the query.
    p.add_fault(Fault::redirect(Route::login, "${base}/auth/token?moved", 307).limit(1));
    EXPECT_EQ(client.fetch(login).status, 200);
    ASSERT_EQ(p.count(Route::login), 2u);
    EXPECT_EQ(p.requests(Route::login)[1].query, "moved");

    p.clear_requests();
    p.add_fault(Fault::redirect(Route::login, "${other_base}/auth/token", 307).limit(1));
    try {
        client.fetch(login);
        ADD_FAILURE() << "followed";
    } catch (const net::HttpError& e) {
        // The refused redirect's target, the localhost origin, is named in the error.
        EXPECT_NE(std::string(e.what()).find("https://localhost:" + std::to_string(p.port())), std::string::npos)
            << e.what();
    }
    const auto seen = p.requests();
    ASSERT_EQ(seen.size(), 1u) << "the form went on to the other origin";
    EXPECT_EQ(seen[0].header("Host"), "127.0.0.1:" + std::to_string(p.port()));

    // Without the policy, the same redirect is followed as before.
    login.redirects = net::Redirects::any_https;
    p.add_fault(Fault::redirect(Route::login, "${other_base}/auth/token", 307).limit(1));
    EXPECT_EQ(client.fetch(login).status, 200);
    EXPECT_EQ(p.requests().back().header("Host"), "localhost:" + std::to_string(p.port()));
}

// ---- partial content ------------------------------------------------------------------------

TEST(NetClient, PartialContentForAWholeBodyIsAnErrorBeforeTheSinkHearsOfIt) {
    struct Case {
        const char* what;
        std::string reply;
        std::vector<net::Header> headers;
        // An empty string marks a case that must be accepted, tested by checking its first
        // character.
        const char* error;  // empty: accepted
    };
    const std::string part = "HTTP/1.1 206 Partial Content\r\n";
    const std::string range = "Content-Range: bytes 0-4/10\r\n";
    const std::string body = "Content-Length: 5\r\n\r\nhello";
    const Case cases[] = {
        {"206 with a range", part + range + body, {}, "partial content (status 206)"},
        {"206 alone", part + body, {}, "partial content (status 206)"},
        {"200 with a range",
         "HTTP/1.1 200 OK\r\ncontent-range: bytes 5-9/10\r\n" + body,
         {},
         "partial content (a Content-Range header)"},
        {"206 that was asked for", part + range + body, {{"Range", "bytes=0-4"}}, ""},
    };
    Portal p;
    p.add_file(portal::text_file("a", "hello"));
    net::Client client(trusting(p));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case's raw reply must be the only fault in place, so the faults of earlier cases
        // are cleared first.
        p.clear_faults();
        p.add_fault(Fault::raw_reply(Route::file, c.reply).limit(1));
        KeepSink sink;
        if (*c.error == '\0') {
            EXPECT_EQ(client.stream(get(p.download_url("a"), c.headers), sink), 206);
            EXPECT_EQ(sink.body, "hello");
            continue;
        }
        try {
            client.stream(get(p.download_url("a"), c.headers), sink);
            ADD_FAILURE() << "taken as the whole body";
        } catch (const net::HttpError& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
        // The reply was refused before begin(), so the sink was never told of it.
        EXPECT_EQ(sink.begins, 0);
        EXPECT_TRUE(sink.body.empty());
    }
}

// Only the final reply's headers count: a redirect's Content-Range is no partial body.
TEST(NetClient, AContentRangeOnARedirectIsNotTheBodys) {
    Portal p;
    p.add_file(portal::text_file("a", "hello"));
    // Route::other serves /moved with a 302 whose Content-Range must be ignored, as only the final
    // 200 reply's headers count.
    p.add_fault(Fault::raw_reply(Route::other, "HTTP/1.1 302 Found\r\nLocation: " + p.download_url("a") +
                                                   "\r\nContent-Range: bytes 0-0/1\r\nContent-Length: 0\r\n\r\n"));
    net::Client client(trusting(p));
    KeepSink sink;
    EXPECT_EQ(client.stream(get(p.base_url() + "/moved"), sink), 200);
    EXPECT_EQ(sink.body, "hello");
}

// ---- what a request may hold ----------------------------------------------------------------

TEST(NetClient, ControlCharactersInAUrlOrAHeaderAreRefusedBeforeSendingAndNotShown) {
    Portal p;
    p.add_file(portal::text_file("a", "hello"));
    net::Client client(trusting(p));
    const std::string url = p.drs_endpoint() + "/a";
    struct Case {
        const char* what;
        std::string url;
        std::vector<net::Header> headers;
        const char* named;
    };
    const Case cases[] = {
        {"CR LF in a value", url, {{"Authorization", "bearer x\r\nX-Injected: 1"}}, "header 'Authorization'"},
        {"LF in a value", url, {{"X-Note", "one\nX-Injected: 1"}}, "header 'X-Note'"},
        {"NUL in a value", url, {{"X-Note", std::string("one\0X-Injected", 14)}}, "header 'X-Note'"},
        {"another control character", url, {{"X-Note", "one\x01X-Injected"}}, "header 'X-Note'"},
        {"DEL", url, {{"X-Note", "one\x7fX-Injected"}}, "header 'X-Note'"},
        {"a name that is no token", url, {{"X-Injected: 1\r\nX-Note", "v"}}, "a header whose name is not a token"},
        {"CR LF in the URL", url + "\r\nX-Injected: 1", {}, "the URL"},
        {"a space in the URL", url + " X-Injected", {}, "the URL"},
        {"a tab in the URL", url + "\tX-Injected", {}, "the URL"},
        {"NUL in the URL", url + std::string("\0X-Injected", 11), {}, "the URL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            client.fetch(get(c.url, c.headers));
            ADD_FAILURE() << "sent";
        } catch (const net::HttpError& e) {
            EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
            // The error names the URL or the header but never shows the value, so "Injected" must
            // not appear.
            EXPECT_EQ(std::string(e.what()).find("Injected"), std::string::npos) << e.what();
        }
    }
    // No request and no connection: every case was refused before anything was sent.
    EXPECT_EQ(p.count(), 0u);
    EXPECT_EQ(p.connections_accepted(), 0u);

    // A tab is part of a header value.
    EXPECT_EQ(client.fetch(get(url, {{"Authorization", "bearer " + p.access_token()}, {"X-Note", "a\tb"}})).status,
              200);
    EXPECT_EQ(p.requests()[0].header("X-Note"), "a\tb");
}

// ---- options libcurl refuses ----------------------------------------------------------------

TEST(NetClient, AnOptionLibcurlRefusesIsAnErrorNamingIt) {
    Portal p;
    struct Case {
        const char* option;
        net::Options options;
    };
    net::Options connect = trusting(p);
    // libcurl refuses a negative timeout, so setting this option must fail and name the option.
    connect.connect_timeout = -1;
    net::Options low_speed = trusting(p);
    low_speed.low_speed_time = -1;
    for (const Case& c : {Case{"CURLOPT_CONNECTTIMEOUT", connect}, Case{"CURLOPT_LOW_SPEED_TIME", low_speed}}) {
        SCOPED_TRACE(c.option);
        net::Client client(c.options);
        try {
            client.fetch(get(p.drs_endpoint() + "/a"));
            ADD_FAILURE() << "no error";
        } catch (const net::HttpError& e) {
            EXPECT_NE(std::string(e.what()).find(std::string("cannot set ") + c.option + ": "), std::string::npos)
                << e.what();
        }
    }
    // Both options fail while the handle is being set up, so no request reaches the portal.
    EXPECT_EQ(p.count(), 0u);
}

}  // namespace
}  // namespace brenvik

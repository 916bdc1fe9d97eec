// brenvik::net::Client against the test portal: real TLS on loopback, no mocks.

#include "net/http.h"
#include "portal/content.h"
#include "portal/portal.h"
#include "util/digest.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace brenvik {
namespace {

using portal::Fault;
using portal::Portal;
using portal::Route;
using namespace std::chrono_literals;

net::Options trusting(const Portal& p, long stall_timeout = 10) {
    return net::Options{p.ca_file().string(), 5, stall_timeout};
}

net::Request get(std::string url, std::vector<net::Header> headers = {}) {
    return net::Request{net::Method::get, std::move(url), std::move(headers), ""};
}

std::vector<net::Header> bearer(const Portal& p) { return {{"Authorization", "bearer " + p.access_token()}}; }

// Keeps what arrives, and the status it was told first.
class KeepSink : public net::Sink {
public:
    void begin(long s) override {
        ++begins;
        status = s;
    }
    void write(const char* data, std::size_t size) override {
        EXPECT_EQ(begins, 1) << "body bytes before begin()";
        body.append(data, size);
    }
    int begins = 0;
    long status = 0;
    std::string body;
};

// Digests what arrives without keeping it.
class Md5Sink : public net::Sink {
public:
    void begin(long) override {}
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
    for (const std::string& url :
         std::vector<std::string>{"http://" + rest, "HTTP://" + rest, "ftp://" + rest, rest, "file:///etc/passwd"}) {
        try {
            client.fetch(get(url, bearer(p)));
            ADD_FAILURE() << url << " was fetched";
        } catch (const net::HttpError& e) {
            EXPECT_NE(std::string(e.what()).find("not https"), std::string::npos) << e.what();
        }
    }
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
    for (const Case c : {Case{portal::CertKind::untrusted_ca, true}, Case{portal::CertKind::expired, true},
                         Case{portal::CertKind::wrong_host, true}, Case{portal::CertKind::trusted, false}}) {
        SCOPED_TRACE(portal::to_string(c.cert) + (c.trust_ca_file ? " with ca.pem" : " with the system store"));
        portal::PortalOptions options;
        options.certificate = c.cert;
        Portal p(options);
        net::Client client(net::Options{c.trust_ca_file ? p.ca_file().string() : "", 5, 10});
        EXPECT_THROW(client.fetch(get(p.drs_endpoint() + "/a", bearer(p))), net::HttpError);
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
    EXPECT_EQ(r.status, 401);  // the other host wants a token it was not given
}

TEST(NetClient, RedirectToPlainHttpIsRefused) {
    Portal p;
    p.add_file(portal::text_file("a", "hello"));
    p.add_fault(Fault::redirect(Route::file, "http://127.0.0.1:${port}/files/${id}"));
    net::Client client(trusting(p));
    KeepSink sink;
    EXPECT_THROW(client.stream(get(p.download_url("a")), sink), net::HttpError);
    EXPECT_EQ(p.count(Route::file), 1u);
    EXPECT_TRUE(sink.body.empty());
}

TEST(NetClient, StallTimeoutEndsABodyThatStopsArriving) {
    Portal p;
    p.add_file(portal::generated_file("big", 1 << 20));
    p.add_fault(Fault::stall_after(1000, 120));
    net::Client client(trusting(p, 2));
    KeepSink sink;

    const auto began = std::chrono::steady_clock::now();
    EXPECT_THROW(client.stream(get(p.download_url("big")), sink), net::HttpError);
    // Far below the portal's 120 s stall: the client gave up by itself. (libcurl's speed check
    // averages over a few seconds, so the 2 s stall timeout ends it after some 8 s.)
    EXPECT_LT(std::chrono::steady_clock::now() - began, 60s);
    EXPECT_EQ(sink.body, portal::generated_content(1000, 1));

    // The stalled reply must not hold the portal up either.
    const auto stopping = std::chrono::steady_clock::now();
    p.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 10s);
}

TEST(NetClient, BodyBrokenOffMidwayIsAnHttpError) {
    Portal p;
    p.add_file(portal::generated_file("f", 100000, 5));
    p.add_fault(Fault::break_after(4096 + 17));
    net::Client client(trusting(p));
    KeepSink sink;
    try {
        client.stream(get(p.download_url("f")), sink);
        ADD_FAILURE() << "a broken body was taken as complete";
    } catch (const net::HttpError& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find(p.base_url() + "/files/f"), std::string::npos) << what;
        EXPECT_EQ(what.find("sig="), std::string::npos) << "the signature must not be shown: " << what;
    }
    EXPECT_EQ(sink.body, portal::generated_content(100000, 5).substr(0, 4096 + 17));
}

TEST(NetClient, ResetConnectionIsAnHttpErrorAndTheNextRequestWorks) {
    Portal p;
    p.add_file(portal::text_file("a", "hello"));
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
    EXPECT_EQ(client.fetch(get(url, bearer(p))).status, 200);
    p.add_fault(Fault::reset(Route::drs_object).limit(1));
    EXPECT_EQ(client.fetch(get(url, bearer(p))).status, 200);
    EXPECT_EQ(p.count(Route::drs_object), 3u);
    EXPECT_EQ(p.connections_accepted(), 2u);
}

TEST(NetClient, ReusesOneConnectionForManyRequests) {
    Portal p;
    p.add_file(portal::text_file("a", "hello"));
    net::Client client(trusting(p));
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(client.fetch(get(p.drs_endpoint() + "/a", bearer(p))).status, 200);
        KeepSink sink;
        EXPECT_EQ(client.stream(get(p.download_url("a")), sink), 200);
        EXPECT_EQ(sink.body, "hello");
    }
    const auto seen = p.requests();
    ASSERT_EQ(seen.size(), 10u);
    for (const auto& r : seen) {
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
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(client.fetch(get(p.drs_endpoint() + "/a", bearer(p))).status, 200);
    EXPECT_EQ(p.connections_accepted(), 2u);
}

TEST(NetClient, StreamsABigBodyByteExact) {
    constexpr std::uint64_t size = 64ull << 20;
    Portal p;
    p.add_file(portal::generated_file("big", size, 42));
    net::Client client(trusting(p));
    Md5Sink sink;
    EXPECT_EQ(client.stream(get(p.download_url("big")), sink), 200);
    EXPECT_EQ(sink.bytes, size);
    EXPECT_EQ(sink.hex(), portal::generated_md5(size, 42));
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
    EXPECT_EQ(seen[0].query, "sig=" + p.download_url("a").substr(p.download_url("a").find("sig=") + 4));
}

TEST(NetClient, BeginSeesTheFinalStatusAlsoForAnEmptyBody) {
    Portal p;
    p.add_file(portal::text_file("a", "hello"));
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
    const net::Response r = client.fetch(get(p.drs_endpoint() + "/missing", bearer(p)));
    EXPECT_EQ(r.status, 404);
    EXPECT_NE(r.body.find("missing"), std::string::npos);
}

TEST(NetClient, AnExceptionFromTheSinkReachesTheCaller) {
    struct Refusing : net::Sink {
        void begin(long) override {}
        void write(const char*, std::size_t) override { throw std::runtime_error("disk full"); }
    } sink;
    Portal p;
    p.add_file(portal::generated_file("f", 1 << 20));
    net::Client client(trusting(p));
    try {
        client.stream(get(p.download_url("f")), sink);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "disk full");
    }
    // The handle is still good afterwards.
    EXPECT_EQ(client.fetch(get(p.drs_endpoint() + "/f", bearer(p))).status, 200);
}

TEST(NetClient, FetchRefusesAReplyLargerThan16MiB) {
    Portal p;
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
    const auto auth = std::find(names.begin(), names.end(), "Authorization");
    const auto type = std::find(names.begin(), names.end(), "Content-Type");
    ASSERT_NE(auth, names.end());
    ASSERT_NE(type, names.end());
    EXPECT_LT(auth, type);
    EXPECT_EQ(std::count(names.begin(), names.end(), "Content-Type"), 1) << "one Content-Type, ours";
}

}  // namespace
}  // namespace brenvik

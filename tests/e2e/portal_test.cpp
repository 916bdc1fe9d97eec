// The test portal's own promises that the other end-to-end tests build on.

#include "net/http.h"
#include "portal/content.h"
#include "portal/fixture.h"
#include "portal/portal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

namespace brenvik::portal {
namespace {

using namespace std::chrono_literals;

net::Response fetch(const Portal& p, const std::string& url, std::vector<net::Header> headers = {}) {
    net::Client client(net::Options{p.ca_file().string(), 5, 10});
    return client.fetch(net::Request{net::Method::get, url, std::move(headers), ""});
}

TEST(Portal, GeneratedContentIsTheSameWhereverARangeStarts) {
    const std::string whole = generated_content(1000, 9);
    for (const std::uint64_t offset : {0u, 1u, 7u, 8u, 13u, 995u}) {
        for (const std::size_t size : {0u, 1u, 5u}) {
            std::string part(size, '\0');
            generate(9, offset, part.data(), size);
            EXPECT_EQ(part, whole.substr(offset, size)) << offset << "+" << size;
        }
    }
    EXPECT_NE(whole, generated_content(1000, 10));
    EXPECT_EQ(generated_md5(1000, 9), md5_hex(whole));
}

TEST(Portal, RecordsHeadersAsSentInTheirOrder) {
    Portal p;
    fetch(p, p.base_url() + "/anything?q=1", {{"X-Zeta", "1"}, {"x-alpha", " two "}, {"X-Zeta", "3"}});
    const auto seen = p.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].route, Route::other);
    EXPECT_EQ(seen[0].query, "q=1");
    std::vector<std::string> ours;
    for (const auto& h : seen[0].headers) {
        if (h.name == "X-Zeta" || h.name == "x-alpha") ours.push_back(h.name + "=" + h.value);
    }
    EXPECT_EQ(ours, (std::vector<std::string>{"X-Zeta=1", "x-alpha=two", "X-Zeta=3"}));
    EXPECT_EQ(seen[0].header("X-ALPHA"), "two");
}

TEST(Portal, FaultsApplyToEveryNthMatchingRequestWithinTheirLimit) {
    Portal p;
    p.add_file(text_file("a", "x"));
    p.add_file(text_file("b", "x"));
    p.add_fault(Fault::reply(Route::drs_object, 503, "busy").for_id("a").every_nth(2).limit(2));
    const std::vector<net::Header> auth{{"Authorization", "bearer " + p.access_token()}};
    std::vector<long> statuses;
    for (int i = 0; i < 6; ++i) statuses.push_back(fetch(p, p.drs_endpoint() + "/a", auth).status);
    EXPECT_EQ(statuses, (std::vector<long>{200, 503, 200, 503, 200, 200}));
    EXPECT_EQ(fetch(p, p.drs_endpoint() + "/b", auth).status, 200);
}

TEST(Portal, PrefixMovesEveryService) {
    PortalOptions options;
    options.prefix = "/api/v1";
    Portal p(options);
    p.add_file(text_file("a", "hello"));
    EXPECT_EQ(p.drs_endpoint(), p.base_url() + "/api/v1/drs/objects");
    EXPECT_EQ(fetch(p, p.drs_endpoint() + "/a", {{"Authorization", "bearer " + p.access_token()}}).status, 200);
    EXPECT_EQ(fetch(p, p.download_url("a")).body, "hello");
    EXPECT_EQ(fetch(p, p.base_url() + "/drs/objects/a").status, 404);
}

TEST(Portal, StopsPromptlyWithIdleAndStalledConnectionsOpen) {
    Portal p;
    p.add_file(generated_file("big", 1 << 20));
    p.add_fault(Fault::stall_after(10, 600));
    net::Client idle(net::Options{p.ca_file().string(), 5, 600});
    idle.fetch(net::Request{net::Method::get, p.base_url() + "/x", {}, ""});  // stays open, kept alive
    std::thread stalled([&] {
        struct Drop : net::Sink {
            void begin(const net::ReplyHead&) override {}
            void write(const char*, std::size_t) override {}
        } sink;
        net::Client client(net::Options{p.ca_file().string(), 5, 600});
        EXPECT_THROW(client.stream(net::Request{net::Method::get, p.download_url("big"), {}, ""}, sink),
                     net::HttpError);
    });
    while (p.count(Route::file) == 0) std::this_thread::sleep_for(10ms);

    const auto began = std::chrono::steady_clock::now();
    p.stop();
    stalled.join();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
}

TEST(Portal, ServesManyKeptAliveConnectionsAtOnce) {
    Portal p;
    p.add_file(text_file("a", "hello"));
    std::vector<std::unique_ptr<net::Client>> clients;
    for (int i = 0; i < 24; ++i)
        clients.push_back(std::make_unique<net::Client>(net::Options{p.ca_file().string(), 5, 10}));
    // Every client keeps its connection open, each holding one of the portal's threads.
    for (int round = 0; round < 2; ++round) {
        for (auto& c : clients) {
            EXPECT_EQ(c->fetch(net::Request{net::Method::get, p.download_url("a"), {}, ""}).body, "hello");
        }
    }
    EXPECT_EQ(p.connections_accepted(), 24u);
}

TEST(Portal, TransferRouteServesAPathOnlyToItsOwnTransferToken) {
    Portal p;
    FileSpec spaced = text_file("s", "spaced bytes");
    spaced.path = "/a dir/b c.txt";
    p.add_file(spaced);
    FileSpec other = text_file("o", "other");
    other.path = "/x/o.txt";
    p.add_file(other);
    const std::string path = spaced.path;
    const auto url = [&](const std::string& remote) {
        return p.base_url() + "/transfer?path=" + percent_encode(remote);
    };
    struct Case {
        const char* what;
        std::string url;
        std::vector<net::Header> headers;
        long status;
    } cases[] = {
        {"its own token", url(path), {{"X-Transfer-Token", p.transfer_token(path)}}, 200},
        {"no token", url(path), {}, 401},
        {"another path's token", url(path), {{"X-Transfer-Token", p.transfer_token(other.path)}}, 403},
        {"the access token", url(path), {{"X-Transfer-Token", p.access_token()}}, 403},
        {"an unknown path", url("/nope"), {{"X-Transfer-Token", p.transfer_token("/nope")}}, 404},
        {"no path", p.base_url() + "/transfer", {{"X-Transfer-Token", p.transfer_token("")}}, 400},
    };
    for (const auto& c : cases) {
        const net::Response r = fetch(p, c.url, c.headers);
        EXPECT_EQ(r.status, c.status) << c.what;
        if (c.status == 200) {
            EXPECT_EQ(r.body, "spaced bytes") << c.what;
        }
    }
    const auto seen = p.requests(Route::file);
    ASSERT_EQ(seen.size(), std::size(cases));
    EXPECT_EQ(seen[0].id, "s");

    // It is a file request, so file faults bend it.
    p.add_fault(Fault::break_after(3).for_id("s"));
    EXPECT_THROW(fetch(p, url(path), {{"X-Transfer-Token", p.transfer_token(path)}}), net::HttpError);
}

TEST(Portal, RawReplyIsWrittenVerbatimThenKeepsOrClosesTheConnection) {
    for (const auto after : {Fault::After::keep_open, Fault::After::close}) {
        const bool close = after == Fault::After::close;
        SCOPED_TRACE(close ? "close" : "keep open");
        Portal p;
        p.add_fault(
            Fault::raw_reply(Route::file, "HTTP/1.1 203 Odd\r\nContent-Length: 4\r\n\r\n${id}!", after).limit(1));
        net::Client client(net::Options{p.ca_file().string(), 5, 10});
        const net::Response raw = client.fetch(net::Request{net::Method::get, p.base_url() + "/files/abc", {}, ""});
        EXPECT_EQ(raw.status, 203);
        EXPECT_EQ(raw.body, "abc!");
        EXPECT_EQ(client.fetch(net::Request{net::Method::get, p.base_url() + "/y", {}, ""}).status, 404);
        EXPECT_EQ(p.connections_accepted(), close ? 2u : 1u);
    }
}

TEST(Portal, DripSendsTheUsualReplyOneBodyByteAtATime) {
    Portal p;
    p.add_file(text_file("a", "hello"));
    p.add_fault(Fault::drip(Route::file, 200));
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(fetch(p, p.download_url("a")).body, "hello");
    EXPECT_GE(std::chrono::steady_clock::now() - began, 800ms);  // four pauses between five bytes, at least
}

TEST(Portal, RedirectAnswersWithTheStatusItIsGiven) {
    Portal p;
    p.add_fault(Fault::redirect(Route::login, "${base}/auth/token?again", 307).limit(1));
    net::Client client(net::Options{p.ca_file().string(), 5, 10});
    const auto user = p.user();
    const net::Response r = client.fetch(net::Request{
        net::Method::post, p.token_endpoint(), {}, "username=" + user.username + "&password=" + user.password});
    EXPECT_EQ(r.status, 200);
    const auto seen = p.requests(Route::login);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].method, "POST");  // a 307 keeps the method and the body
    EXPECT_EQ(seen[1].query, "again");
    EXPECT_EQ(seen[1].body, seen[0].body);
}

TEST(Portal, FixtureDescribesTheNewerFaultKinds) {
    const auto fixture = nlohmann::json::parse(R"({"faults": [
        {"route": "login", "kind": "redirect", "body": "${other_base}/auth/token"},
        {"route": "login", "kind": "redirect", "body": "${base}/x", "status": 307},
        {"route": "file", "kind": "raw_reply", "body": "HTTP/1.1 200 OK\r\n\r\n", "close": true},
        {"route": "login", "kind": "drip", "milliseconds": 1500}
    ]})");
    PortalOptions options;
    apply_fixture(fixture, options);
    ASSERT_EQ(options.faults.size(), 4u);
    EXPECT_EQ(options.faults[0].status, 302);
    EXPECT_EQ(options.faults[1].status, 307);
    EXPECT_EQ(options.faults[2].kind, FaultKind::raw_reply);
    EXPECT_TRUE(options.faults[2].close);
    EXPECT_EQ(options.faults[3].kind, FaultKind::drip);
    EXPECT_EQ(options.faults[3].milliseconds, 1500);
}

TEST(Portal, FixtureDescribesUsersFilesAndFaults) {
    const auto fixture = nlohmann::json::parse(R"({
        "prefix": "/p", "certificate": "expired",
        "users": [{"username": "u", "password": "pw", "access_token": "T"}],
        "files": [{"id": "a", "name": "a.txt", "path": "/s/a.txt", "content": "hi"}, {"id": "g", "size": 10, "seed": 3}],
        "generate": [{"count": 2, "size": 5, "id_prefix": "s-", "path_prefix": "/small/"}],
        "faults": [{"route": "file", "kind": "break_after", "id": "a", "bytes": 1},
                   {"route": "any", "kind": "reset", "every": 3, "times": 1}]
    })");
    PortalOptions options;
    apply_fixture(fixture, options);
    EXPECT_EQ(options.prefix, "/p");
    EXPECT_EQ(options.certificate, CertKind::expired);
    ASSERT_EQ(options.users.size(), 1u);
    EXPECT_EQ(options.users[0].access_token, "T");
    ASSERT_EQ(options.files.size(), 4u);
    EXPECT_EQ(options.files[0].content, "hi");
    EXPECT_EQ(options.files[1].size, 10u);
    EXPECT_EQ(options.files[3].id, "s-2");
    EXPECT_EQ(options.files[3].path, "/small/s-2.bin");
    ASSERT_EQ(options.faults.size(), 2u);
    EXPECT_EQ(options.faults[0].kind, FaultKind::break_after);
    EXPECT_EQ(options.faults[1].every, 3u);
    EXPECT_EQ(options.faults[1].times, 1);

    PortalOptions bad;
    EXPECT_THROW(apply_fixture(nlohmann::json::parse(R"({"faults": [{"kind": "explode"}]})"), bad), std::runtime_error);
    EXPECT_THROW(apply_fixture(nlohmann::json::parse(R"({"files": [{"size": 3}]})"), bad), std::runtime_error);
}

}  // namespace
}  // namespace brenvik::portal

// The test portal's own promises that the other end-to-end tests build on.

#include "net/http.h"
#include "portal/content.h"
#include "portal/fixture.h"
#include "portal/portal.h"

#include "portal/http_date.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace brenvik::portal {
namespace {

using namespace std::chrono_literals;

// A new client on every call that trusts the portal's CA; the request has no body.
net::Response fetch(const Portal& p, const std::string& url, std::vector<net::Header> headers = {}) {
    net::Client client(net::Options{p.ca_file().string(), 5, 10});
    return client.fetch(net::Request{net::Method::get, url, std::move(headers), ""});
}

// A reply as a plain client sees it, headers and all, also when its body was cut short.
struct Reply {
    int status = 0;  // 0: no reply at all
    httplib::Headers headers;
    std::string body;
    bool complete = false;  // the body arrived whole

    // An absent header reads as "(none)", so tables can compare presence and value as one string.
    // With a repeated header, find returns one of them.
    std::string header(const std::string& name) const {
        const auto it = headers.find(name);
        return it == headers.end() ? "(none)" : it->second;
    }
};

// A keep-alive HTTPS client of the portal that trusts its CA.
class PlainClient {
public:
    explicit PlainClient(const Portal& p) : base_(p.base_url()), client_("127.0.0.1", p.port()) {
        client_.set_ca_cert_path(p.ca_file().c_str());
        client_.enable_server_certificate_verification(true);
        client_.set_keep_alive(true);
        client_.set_read_timeout(10, 0);
    }

    // `url` as the portal gives it (https://127.0.0.1:PORT/...), or a path.
    Reply get(const std::string& url, const httplib::Headers& headers = {}) {
        const std::string path = url.rfind(base_, 0) == 0 ? url.substr(base_.size()) : url;
        Reply reply;
        // The response handler stores the status and headers before any body arrives, and the
        // content receiver appends each chunk. A reply cut mid-body therefore keeps its status and
        // the bytes that did arrive.
        const auto result = client_.Get(
            path, headers,
            [&](const httplib::Response& r) {
                reply.status = r.status;
                reply.headers = r.headers;
                return true;
            },
            [&](const char* data, std::size_t size) {
                reply.body.append(data, size);
                return true;
            });
        // The result is false when the transfer failed, so complete is false for a cut body.
        // status stays 0 when not even headers came.
        reply.complete = static_cast<bool>(result);
        return reply;
    }

private:
    std::string base_;
    httplib::SSLClient client_;
};

// A new PlainClient each call, and so a connection of its own.
Reply get(const Portal& p, const std::string& url, const httplib::Headers& headers = {}) {
    PlainClient client(p);
    return client.get(url, headers);
}

// A 100-byte generated file "g" and its bytes.
std::string add_hundred(Portal& p, const std::string& id = "g") {
    // The file and the returned string come from the same size and third argument, so the string
    // is exactly the bytes the portal serves.
    p.add_file(generated_file(id, 100, 5));
    return generated_content(100, 5);
}

double mib_per_second(std::size_t bytes, std::chrono::steady_clock::duration took) {
    return static_cast<double>(bytes) / (1 << 20) / std::chrono::duration<double>(took).count();
}

TEST(Portal, GeneratedContentIsTheSameWhereverARangeStarts) {
    const std::string whole = generated_content(1000, 9);
    // Includes size 0 and an end exactly at the file's last byte: 995 + 5 = 1000.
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
    // Two headers share a name, the cases differ, and one value has spaces around it. The record
    // must keep all three in the order sent, with the value trimmed.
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
    // The lookup ignores case: "X-ALPHA" finds the "x-alpha" that was sent.
    EXPECT_EQ(seen[0].header("X-ALPHA"), "two");
}

TEST(Portal, FaultsApplyToEveryNthMatchingRequestWithinTheirLimit) {
    Portal p;
    p.add_file(text_file("a", "x"));
    p.add_file(text_file("b", "x"));
    // every_nth(2) takes the 2nd and 4th matching requests; limit(2) then exhausts it, so the 5th
    // and 6th succeed. for_id("a") leaves file b untouched.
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
    // A file request will stall partway through its body; the numbers stay as they are here.
    p.add_fault(Fault::stall_after(10, 600));
    net::Client idle(net::Options{p.ca_file().string(), 5, 600});
    // This connection stays open and idle while the portal stops.
    idle.fetch(net::Request{net::Method::get, p.base_url() + "/x", {}, ""});  // stays open, kept alive
    std::thread stalled([&] {
        struct Drop : net::Sink {
            void begin(const net::ReplyHead&) override {}
            void write(const char*, std::size_t) override {}
        } sink;
        // The streaming request hangs in the stall until stop() cuts it, which is why it must
        // throw HttpError.
        net::Client client(net::Options{p.ca_file().string(), 5, 600});
        EXPECT_THROW(client.stream(net::Request{net::Method::get, p.download_url("big"), {}, ""}, sink),
                     net::HttpError);
    });
    while (p.count(Route::file) == 0) std::this_thread::sleep_for(10ms);

    // Timing starts only after the file request is recorded, so stop() meets both an idle
    // connection and one mid-stream. Taking 5s or more fails the test.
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
        // A second round on the same clients checks that each connection stays usable rather than
        // merely opened.
        for (auto& c : clients) {
            EXPECT_EQ(c->fetch(net::Request{net::Method::get, p.download_url("a"), {}, ""}).body, "hello");
        }
    }
    // 24 clients times two rounds is 48 requests but only 24 accepted connections, so every
    // client's second request reused its connection.
    EXPECT_EQ(p.connections_accepted(), 24u);
}

TEST(Portal, TransferRouteServesAPathOnlyToItsOwnTransferToken) {
    Portal p;
    FileSpec spaced = text_file("s", "spaced bytes");
    // A path with spaces in both the directory and the name; url() percent-encodes it.
    spaced.path = "/a dir/b c.txt";
    p.add_file(spaced);
    FileSpec other = text_file("o", "other");
    other.path = "/x/o.txt";
    p.add_file(other);
    const std::string path = spaced.path;
    const auto url = [&](const std::string& remote) {
        return p.base_url() + "/transfer?path=" + percent_encode(remote);
    };
    // Each case gives the request and the status it must get: 401 without a token, 403 for a token
    // of anything other than this path, 404 for an unknown path and 400 without a path.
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
    // Rejected requests are recorded on the file route too, so there is one record per case; the
    // first, accepted one is tied to id "s".
    const auto seen = p.requests(Route::file);
    ASSERT_EQ(seen.size(), std::size(cases));
    EXPECT_EQ(seen[0].id, "s");

    // It is a file request, so file faults bend it.
    p.add_fault(Fault::break_after(3).for_id("s"));
    // break_after(3) cuts the transfer body after three bytes, so the client sees a failed
    // transfer instead of a short body.
    EXPECT_THROW(fetch(p, url(path), {{"X-Transfer-Token", p.transfer_token(path)}}), net::HttpError);
}

TEST(Portal, RawReplyIsWrittenVerbatimThenKeepsOrClosesTheConnection) {
    for (const auto after : {Fault::After::keep_open, Fault::After::close}) {
        const bool close = after == Fault::After::close;
        SCOPED_TRACE(close ? "close" : "keep open");
        Portal p;
        // ${id} is filled from the request path, so "/files/abc" yields "abc!". limit(1) leaves
        // the next request to the portal's normal 404.
        p.add_fault(
            Fault::raw_reply(Route::file, "HTTP/1.1 203 Odd\r\nContent-Length: 4\r\n\r\n${id}!", after).limit(1));
        net::Client client(net::Options{p.ca_file().string(), 5, 10});
        const net::Response raw = client.fetch(net::Request{net::Method::get, p.base_url() + "/files/abc", {}, ""});
        EXPECT_EQ(raw.status, 203);
        EXPECT_EQ(raw.body, "abc!");
        EXPECT_EQ(client.fetch(net::Request{net::Method::get, p.base_url() + "/y", {}, ""}).status, 404);
        // keep_open lets the second request reuse the connection, so one is accepted; close forces
        // a reconnect, so two are.
        EXPECT_EQ(p.connections_accepted(), close ? 2u : 1u);
    }
}

TEST(Portal, DripSendsTheUsualReplyOneBodyByteAtATime) {
    Portal p;
    p.add_file(text_file("a", "hello"));
    // With 200 per pause, the four pauses give the 800ms bound below.
    p.add_fault(Fault::drip(Route::file, 200));
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(fetch(p, p.download_url("a")).body, "hello");
    EXPECT_GE(std::chrono::steady_clock::now() - began, 800ms);  // four pauses between five bytes, at least
}

TEST(Portal, RedirectAnswersWithTheStatusItIsGiven) {
    Portal p;
    // Only the first login is redirected, to the same endpoint with query "again". The followed
    // request is then answered normally, so the client ends with 200.
    p.add_fault(Fault::redirect(Route::login, "${base}/auth/token?again", 307).limit(1));
    net::Client client(net::Options{p.ca_file().string(), 5, 10});
    const auto user = p.user();
    // The body carries the credentials, so the redirected POST can be checked to repeat it.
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
    // A redirect without a status defaults to 302, and an explicit one such as 307 is kept.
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
    // Two listed files plus the generated count of 2 make four. A generated id is id_prefix
    // followed by its number from 1, so the fourth is "s-2". Its path is path_prefix + id +
    // ".bin".
    EXPECT_EQ(options.files[3].id, "s-2");
    EXPECT_EQ(options.files[3].path, "/small/s-2.bin");
    ASSERT_EQ(options.faults.size(), 2u);
    EXPECT_EQ(options.faults[0].kind, FaultKind::break_after);
    EXPECT_EQ(options.faults[1].every, 3u);
    EXPECT_EQ(options.faults[1].times, 1);

    PortalOptions bad;
    // An unknown fault kind and a file without an id both make apply_fixture throw.
    EXPECT_THROW(apply_fixture(nlohmann::json::parse(R"({"faults": [{"kind": "explode"}]})"), bad), std::runtime_error);
    EXPECT_THROW(apply_fixture(nlohmann::json::parse(R"({"files": [{"size": 3}]})"), bad), std::runtime_error);
}

TEST(PortalRanges, FileRepliesAnswerRangesAndIfRange) {
    Portal p;
    const std::string whole = add_hundred(p);
    // A pointer to the stored record, whose ETag and date the If-Range cases send back.
    const auto stored = p.stored_files().front();
    struct Case {
        const char* what;
        httplib::Headers headers;
        int status;
        std::string content_range;  // "(none)": no such header
        std::string body;
    } cases[] = {
        {"no range", {}, 200, "(none)", whole},
        {"from an offset", {{"Range", "bytes=10-"}}, 206, "bytes 10-99/100", whole.substr(10)},
        {"a closed range", {{"Range", "bytes=10-19"}}, 206, "bytes 10-19/100", whole.substr(10, 10)},
        {"a suffix", {{"Range", "bytes=-5"}}, 206, "bytes 95-99/100", whole.substr(95)},
        {"an end past the file", {{"Range", "bytes=90-500"}}, 206, "bytes 90-99/100", whole.substr(90)},
        {"the last byte", {{"Range", "bytes=99-"}}, 206, "bytes 99-99/100", whole.substr(99)},
        {"past the end", {{"Range", "bytes=100-"}}, 416, "bytes */100", ""},
        {"far past the end", {{"Range", "bytes=5000-6000"}}, 416, "bytes */100", ""},
        {"several ranges", {{"Range", "bytes=0-1,5-6"}}, 200, "(none)", whole},
        {"If-Range, its ETag", {{"Range", "bytes=10-"}, {"If-Range", stored->etag}}, 206, "bytes 10-99/100",
         whole.substr(10)},
        {"If-Range, its date", {{"Range", "bytes=10-"}, {"If-Range", stored->last_modified}}, 206,
         "bytes 10-99/100", whole.substr(10)},
        {"If-Range, another ETag", {{"Range", "bytes=10-"}, {"If-Range", "\"older\""}}, 200, "(none)", whole},
        {"If-Range, a weak ETag", {{"Range", "bytes=10-"}, {"If-Range", "W/" + stored->etag}}, 200, "(none)", whole},
    };
    // One kept-alive client for all cases, so every reply, including a 416, must leave the
    // connection reusable.
    PlainClient client(p);
    for (const auto& c : cases) {
        const Reply r = client.get(p.download_url("g"), c.headers);
        EXPECT_EQ(r.status, c.status) << c.what;
        // Every case must arrive whole, 416s and ignored ranges included.
        EXPECT_TRUE(r.complete) << c.what;
        EXPECT_EQ(r.header("Content-Range"), c.content_range) << c.what;
        EXPECT_EQ(r.body, c.body) << c.what;
        EXPECT_EQ(r.header("Accept-Ranges"), "bytes") << c.what;
        // ETag, Last-Modified and Accept-Ranges are on every reply, whatever its status.
        EXPECT_EQ(r.header("ETag"), stored->etag) << c.what;
        EXPECT_EQ(r.header("Last-Modified"), stored->last_modified) << c.what;
    }
    // A strong ETag starts with a quote, which is why the W/ form above does not match it.
    EXPECT_EQ(stored->etag.front(), '"');
    EXPECT_EQ(stored->last_modified.substr(stored->last_modified.size() - 4), " GMT");

    // The record has what the client sent and how it was answered.
    const auto seen = p.requests(Route::file);
    ASSERT_EQ(seen.size(), std::size(cases));
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].status, cases[i].status) << cases[i].what;
        if (i > 0) {
            // Arrival times never go backwards, since the requests were sent one after another.
            EXPECT_GE(seen[i].arrived, seen[i - 1].arrived);
        }
    }
    EXPECT_EQ(seen[1].header("Range"), "bytes=10-");
    // Index 9 is the "If-Range, its ETag" case.
    EXPECT_EQ(seen[9].header("If-Range"), stored->etag);
}

TEST(PortalRanges, OnlyAFileBodyIsCutToTheRange) {
    Portal p;
    const std::string whole = add_hundred(p);
    FileSpec at_path = text_file("t", "transfer bytes");
    at_path.path = "/t.txt";
    p.add_file(at_path);
    // A fault reply on the DRS route, used to show that a fault's body is not cut to a range.
    p.add_fault(Fault::reply(Route::drs_object, 503, R"({"error": "busy, come back later"})"));
    // An invalid signature, so the file route answers with its 403 error.
    const std::string bad_signature = p.base_url() + "/files/g?sig=nope";
    struct Case {
        const char* what;
        std::string url;
        httplib::Headers headers;
        int status;
        std::string body;
    } cases[] = {
        {"an error of the file route", bad_signature, {}, 403, R"({"error":"bad signature"})"},
        {"a fault's reply", p.drs_endpoint() + "/g", {{"Authorization", "bearer " + p.access_token()}}, 503,
         R"({"error": "busy, come back later"})"},
        {"the transfer route", p.base_url() + "/transfer?path=%2Ft.txt", {{"X-Transfer-Token", p.transfer_token("/t.txt")}},
         206, "bytes"},
    };
    for (auto& c : cases) {
        // The transfer case asks from byte 9, so "transfer bytes" yields "bytes"; the others ask
        // from byte 5. c.what is compared as std::string because it is a const char*.
        c.headers.emplace("Range", c.what == std::string("the transfer route") ? "bytes=9-" : "bytes=5-");
        const Reply r = get(p, c.url, c.headers);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.body, c.body) << c.what;
        // Only a 206 may carry Content-Range.
        if (c.status != 206) {
            EXPECT_EQ(r.header("Content-Range"), "(none)") << c.what;
        }
    }
}

TEST(PortalRanges, ReplacedFileHasANewETagSizeAndChecksum) {
    Portal p;
    // The file is first stored at "/dir/r.txt" with name "r.txt".
    const FileSpec first = text_file("r", "the first version").at("/dir/r.txt");
    p.add_file(first);
    const auto before = p.stored_files().front();

    // The replacement is built without a path, yet keeps the first version's path and name.
    const FileSpec replaced = p.replace_file(text_file("r", "version two, longer"));
    const auto after = p.stored_files().front();
    EXPECT_EQ(replaced.path, "/dir/r.txt");
    EXPECT_EQ(after->entry.name, "r.txt");
    EXPECT_NE(after->etag, before->etag);
    // "version two, longer" is 19 bytes.
    EXPECT_EQ(after->size, 19u);
    EXPECT_EQ(after->md5, md5_hex("version two, longer"));
    EXPECT_EQ(p.stored_files().size(), 1u);

    // A resume against the old version gets the new one whole.
    const Reply r = get(p, p.download_url("r"), {{"Range", "bytes=4-"}, {"If-Range", before->etag}});
    // The If-Range carries the old ETag, so the range is ignored and the new content arrives
    // whole.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "version two, longer");
    EXPECT_EQ(r.header("ETag"), after->etag);
    // The same content again is the same object.
    p.replace_file(text_file("r", "version two, longer"));
    EXPECT_EQ(p.stored_files().front()->etag, after->etag);
    // Replacing an id that was never added throws std::invalid_argument.
    EXPECT_THROW(p.replace_file(text_file("nope", "x")), std::invalid_argument);
}

TEST(PortalRanges, RangeFaultsBendTheReplyToARangedRequest) {
    const std::string whole = generated_content(100, 5);
    struct Case {
        const char* what;
        Fault fault;
        int status;
        std::string content_range;
        std::string accept_ranges;
        std::string body;
    } cases[] = {
        {"ignore_range", Fault::ignore_range(), 200, "(none)", "(none)", whole},
        {"range_not_satisfiable", Fault::range_not_satisfiable(), 416, "bytes */100", "bytes", ""},
        {"a range moved on", Fault::wrong_content_range(10), 206, "bytes 20-99/100", "bytes", whole.substr(20)},
        {"a range moved back", Fault::wrong_content_range(-10), 206, "bytes 0-89/100", "bytes", whole.substr(0, 90)},
        {"a wrong total", Fault::wrong_content_range(0, 5000), 206, "bytes 10-99/5000", "bytes", whole.substr(10)},
        {"moved and a wrong total", Fault::wrong_content_range(-4, 50), 206, "bytes 6-95/50", "bytes",
         whole.substr(6, 90)},
    };
    // A fresh portal per case, so each fault starts with its limit unused.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Portal p;
        add_hundred(p);
        // `Fault(c.fault)` copies the table's fault before limit(1) is applied to it.
        p.add_fault(Fault(c.fault).limit(1));
        PlainClient client(p);
        // The plain-request check runs for every fault except ignore_range.
        const bool for_ranges_only = c.fault.kind != FaultKind::ignore_range;
        if (for_ranges_only) {
            // A request without a range neither sees nor uses up the fault.
            const Reply plain = client.get(p.download_url("g"));
            EXPECT_EQ(plain.status, 200);
            EXPECT_EQ(plain.body, whole);
        }
        // Every case asks for "bytes=10-", the range the expected Content-Range values are derived
        // from. wrong_content_range(10) shifts both ends to 20-99, and the body matches the
        // header. (-4, 50) gives 6-95 with total 50.
        const Reply r = client.get(p.download_url("g"), {{"Range", "bytes=10-"}});
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(r.complete);
        EXPECT_EQ(r.header("Content-Range"), c.content_range);
        EXPECT_EQ(r.header("Accept-Ranges"), c.accept_ranges);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(client.get(p.download_url("g"), {{"Range", "bytes=10-"}}).status, 206);  // limit(1)
    }
}

TEST(PortalRanges, BreakAfterCountsFromTheStartOfTheFile) {
    const std::string whole = generated_content(100, 5);
    struct Case {
        const char* what;
        Fault fault;
        std::string range;
        int status;
        std::string body;  // what arrived
        bool complete;
    } cases[] = {
        {"whole file", Fault::break_after(60), "", 200, whole.substr(0, 60), false},
        {"a range across the cut", Fault::break_after(60), "bytes=40-", 206, whole.substr(40, 20), false},
        {"a range past the cut", Fault::break_after(60), "bytes=70-", 206, "", false},
        {"a range before the cut", Fault::break_after(60), "bytes=10-19", 206, whole.substr(10, 10), true},
        {"half the file", Fault::break_at_percent(50), "bytes=20-", 206, whole.substr(20, 30), false},
    };
    // The cut is counted from the file's first byte, not the reply's. With a cut at 60: a range
    // from 40 delivers bytes 40–59; one from 70 gets a 206 with no body; 10–19 ends before the cut
    // and completes. 50 percent of 100 cuts at 50, so from 20 delivers 30 bytes.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Portal p;
        add_hundred(p);
        p.add_fault(Fault(c.fault).limit(1));
        httplib::Headers headers;
        if (!c.range.empty()) headers.emplace("Range", c.range);
        // A new connection per case, so a cut reply cannot affect the next one.
        const Reply r = get(p, p.download_url("g"), headers);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.complete, c.complete);
    }

    // "Cut every download at half the file, the first time only": each file's first attempt is cut,
    // and a resume from where it stopped then gets the rest.
    Portal p;
    add_hundred(p, "a");
    add_hundred(p, "b");
    // each_id() makes limit(1) count per file, so both a and b are cut once instead of only the
    // first file asked for.
    p.add_fault(Fault::break_at_percent(50).each_id().limit(1));
    for (const std::string id : {"a", "b"}) {
        const Reply first = get(p, p.download_url(id));
        EXPECT_FALSE(first.complete) << id;
        EXPECT_EQ(first.body, whole.substr(0, 50)) << id;
        // Resuming exactly where the cut stopped must complete, because the fault for this id is
        // used up.
        const Reply rest = get(p, p.download_url(id), {{"Range", "bytes=50-"}});
        EXPECT_TRUE(rest.complete) << id;
        EXPECT_EQ(first.body + rest.body, whole) << id;
    }
}

TEST(PortalFaults, ReplyFaultsCarryHeadersAndFailTheFirstRequestsOfAFile) {
    // A Retry-After date 3s ahead in HTTP-date form, checked for form at the end.
    const std::string date = http_date(std::chrono::system_clock::now() + 3s);
    Portal p;
    const std::string whole = add_hundred(p, "a");
    add_hundred(p, "b");
    // ${id} in a header value is filled with the file's id. The body and its content type replace
    // the normal reply for a's first two requests.
    p.add_fault(Fault::reply(Route::file, 503, "<busy/>", "application/xml")
                    .with_header("Retry-After", "2")
                    .with_header("X-Id", "${id}")
                    .for_id("a")
                    .limit(2));
    // b's 429 carries an empty body and the date form of Retry-After, once only.
    p.add_fault(Fault::reply(Route::file, 429, "").with_header("Retry-After", date).for_id("b").limit(1));
    struct Case {
        std::string id;
        int status;
        std::string retry_after;
    } cases[] = {{"a", 503, "2"}, {"b", 429, date}, {"a", 503, "2"}, {"a", 200, "(none)"}, {"b", 200, "(none)"}};
    // The case order interleaves a and b, so a's limit of 2 is shown to run out on its own and not
    // be used up by b's requests.
    PlainClient client(p);
    for (const auto& c : cases) {
        const Reply r = client.get(p.download_url(c.id));
        EXPECT_EQ(r.status, c.status) << c.id;
        EXPECT_EQ(r.header("Retry-After"), c.retry_after) << c.id;
        if (c.status == 503) {
            EXPECT_EQ(r.header("X-Id"), "a");
            EXPECT_EQ(r.header("Content-Type"), "application/xml");
            EXPECT_EQ(r.body, "<busy/>");
        }
    }
    const auto seen = p.requests(Route::file);
    ASSERT_EQ(seen.size(), std::size(cases));
    // The record shows the faulted statuses, not what the file would have returned.
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].status, cases[i].status) << i;
    EXPECT_EQ(date.size(), 29u);  // "Sun, 06 Nov 1994 08:49:37 GMT"
    EXPECT_EQ(date.substr(25), " GMT");
}

TEST(PortalFaults, SoakFaultsNeverTakeTheSameRequest) {
    PortalOptions options;
    // With these options, the requests below cycle through a normal 404, a 429 and a reset, three
    // requests per cycle.
    options.faults = soak_faults({3, 2, false});
    Portal p(options);
    std::vector<int> statuses;  // 0: reset
    // /x is not a known route, so 404 is its normal reply; 0 means no reply at all.
    for (int i = 0; i < 9; ++i) statuses.push_back(get(p, p.base_url() + "/x").status);
    EXPECT_EQ(statuses, (std::vector<int>{404, 429, 0, 404, 429, 0, 404, 429, 0}));

    PortalOptions cut;
    // With these options, each file's first download is cut at half, 50 of 100 bytes, and its
    // second arrives whole.
    cut.faults = soak_faults({0, 0, true});
    Portal q(cut);
    add_hundred(q, "a");
    add_hundred(q, "b");
    std::vector<std::size_t> sizes;
    for (const std::string id : {"a", "a", "b", "b"}) sizes.push_back(get(q, q.download_url(id)).body.size());
    EXPECT_EQ(sizes, (std::vector<std::size_t>{50, 100, 50, 100}));
}

TEST(PortalExpiry, SignedUrlsExpireWhenARequestStartsAfterTheirTime) {
    PortalOptions options;
    // A lifetime of 1s. A URL handed out now expires before the later requests, while the slow
    // download starts in time.
    options.signed_url_lifetime = 1s;
    options.rate_limit = 4096;  // the slow file takes about three seconds
    Portal p(options);
    p.add_file(text_file("s", "small"));
    // At 4096 per second, 12 × 1024 = 12288 bytes takes about three seconds.
    p.add_file(generated_file("slow", 12 * 1024, 3));
    PortalOptions as_400 = options;
    // A second portal that answers expired URLs with 400 instead of 403.
    as_400.expired_url_status = 400;
    Portal q(as_400);
    q.add_file(text_file("s", "small"));

    const std::string url = p.download_url("s");
    const std::string url_400 = q.download_url("s");
    // The signed download URL carries its expiry, and so does the URL in the DRS access reply.
    EXPECT_NE(url.find("?expires="), std::string::npos);
    const auto access = nlohmann::json::parse(
        fetch(p, p.access_url("s"), {{"Authorization", "bearer " + p.access_token()}}).body);
    EXPECT_NE(access["url"].get<std::string>().find("expires="), std::string::npos);
    // The expiry is signed: a later one is a bad signature.
    const auto at = url.find("expires=") + 8;
    std::string stretched = url;
    // Replaces the value up to the first '&' with a far later time, leaving the signature as it
    // was.
    stretched.replace(at, url.find('&') - at, "9999999999");
    EXPECT_EQ(get(p, stretched).status, 403);
    EXPECT_EQ(get(p, stretched).body, R"({"error":"bad signature"})");
    EXPECT_EQ(get(p, url).body, "small");

    // Started on its own thread so that it is still streaming when the URL expires.
    auto slow = std::async(std::launch::async, [&] { return get(p, p.download_url("slow")); });
    while (p.count(Route::file) < 4) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(2200ms);  // past the lifetime rounded up to whole seconds

    // The URL was handed out before the sleep, so even a ranged request is refused, with an XML
    // error body.
    const Reply denied = get(p, url, {{"Range", "bytes=1-"}});
    EXPECT_EQ(denied.status, 403);
    EXPECT_EQ(denied.header("Content-Type"), "application/xml");
    EXPECT_EQ(denied.body.rfind("<?xml", 0), 0u);
    EXPECT_NE(denied.body.find("<Error><Code>AccessDenied</Code><Message>Request has expired</Message>"),
              std::string::npos);
    // The same expiry answered with 400 carries ExpiredToken instead of AccessDenied.
    const Reply token = get(q, url_400);
    EXPECT_EQ(token.status, 400);
    EXPECT_NE(token.body.find("<Code>ExpiredToken</Code>"), std::string::npos);
    EXPECT_EQ(token.header("Content-Type"), "application/xml");

    const Reply streamed = slow.get();  // began in time, so it is not cut
    EXPECT_EQ(streamed.status, 200);
    EXPECT_TRUE(streamed.complete);
    EXPECT_EQ(streamed.body.size(), 12u * 1024);

    // Fresh URLs are good again; without a lifetime they carry no expiry.
    EXPECT_EQ(get(p, p.download_url("s")).status, 200);
    // A lifetime of 0 turns expiry off, and new URLs carry no expires parameter.
    p.set_signed_url_lifetime(0s);
    EXPECT_EQ(p.download_url("s").find("expires="), std::string::npos);
    EXPECT_EQ(get(p, p.download_url("s")).status, 200);
}

TEST(PortalExpiry, ExpiredUrlFaultAnswersAsAnExpiredUrl) {
    for (const int status : {403, 400}) {
        Portal p;
        p.add_file(text_file("s", "small"));
        // The fault mimics an expired URL once for a URL that is still valid; the next request is
        // served normally.
        p.add_fault(Fault::expired_url(status).limit(1));
        const Reply r = get(p, p.download_url("s"));
        EXPECT_EQ(r.status, status);
        EXPECT_NE(r.body.find(status == 403 ? "<Code>AccessDenied</Code>" : "<Code>ExpiredToken</Code>"),
                  std::string::npos);
        EXPECT_EQ(get(p, p.download_url("s")).body, "small");
    }
}

TEST(PortalExpiry, AccessTokensFromALoginExpire) {
    PortalOptions options;
    options.access_token_lifetime = 1s;
    Portal p(options);
    p.add_file(text_file("a", "x"));
    // Logs in with the portal user's credentials as a form body and returns the parsed JSON reply.
    const auto login = [&] {
        const auto user = p.user();
        net::Client client(net::Options{p.ca_file().string(), 5, 10});
        return nlohmann::json::parse(client
                                         .fetch(net::Request{net::Method::post, p.token_endpoint(),
                                                             {{"Content-Type", "application/x-www-form-urlencoded"}},
                                                             "username=" + user.username + "&password=" + user.password})
                                         .body);
    };
    const auto first = login();
    const auto second = login();
    // With a lifetime set, each login returns a new token, different from the user's fixed one and
    // from the previous login's.
    const std::string token = first["access_token"];
    EXPECT_NE(token, second["access_token"].get<std::string>());
    EXPECT_NE(token, p.access_token());
    EXPECT_EQ(first["expires_in"], 1);
    const httplib::Headers auth{{"Authorization", "bearer " + token}};
    // A fresh token works on both the object route and its access route.
    EXPECT_EQ(get(p, p.drs_endpoint() + "/a", auth).status, 200);
    EXPECT_EQ(get(p, p.drs_endpoint() + "/a/access/https-1", auth).status, 200);

    // 1500ms is past the 1s lifetime.
    std::this_thread::sleep_for(1500ms);
    for (const auto& url : {p.drs_endpoint() + "/a", p.drs_endpoint() + "/a/access/https-1"}) {
        const Reply r = get(p, url, auth);
        EXPECT_EQ(r.status, 401) << url;
        // An expired token gets 401 with "invalid_token" in WWW-Authenticate on both routes.
        EXPECT_NE(r.header("WWW-Authenticate").find("invalid_token"), std::string::npos) << url;
    }
    EXPECT_EQ(get(p, p.drs_endpoint() + "/a", {{"Authorization", "bearer " + login()["access_token"].get<std::string>()}})
                  .status,
              200);

    // Without a lifetime a login hands out the user's own token, as it always did.
    p.set_access_token_lifetime(0s);
    // With the lifetime set back to 0, logins return the user's own token and an expires_in of
    // 3600.
    const auto fixed = login();
    EXPECT_EQ(fixed["access_token"], p.access_token());
    EXPECT_EQ(fixed["expires_in"], 3600);
}

TEST(PortalWan, RateLimitCapsEachConnectionOnItsOwn) {
    PortalOptions options;
    // 16u << 20 is 16 MiB per second.
    options.rate_limit = 16u << 20;
    Portal p(options);
    // At the cap, 20 MiB takes about 1.25s.
    constexpr std::size_t size = 20u << 20;
    p.add_file(generated_file("a", size, 1));
    p.add_file(generated_file("b", size, 2));
    const auto timed = [&](const std::string& id) {
        const auto began = std::chrono::steady_clock::now();
        const Reply r = get(p, p.download_url(id));
        EXPECT_EQ(r.body.size(), size) << id;
        return mib_per_second(r.body.size(), std::chrono::steady_clock::now() - began);
    };
    // Two connections at once: each gets the cap, not a share of it.
    auto other = std::async(std::launch::async, [&] { return timed("b"); });
    // Both downloads run at the same time. A cap shared between them would give each about 8
    // MiB/s, so the lower bound of 8 tells the two apart, and 17 allows a little over the cap.
    const double one = timed("a");
    const double two = other.get();
    for (const double rate : {one, two}) {
        EXPECT_GT(rate, 8.0);
        EXPECT_LT(rate, 17.0);
    }
}

TEST(PortalWan, ReplyDelayComesBeforeEveryReply) {
    PortalOptions options;
    // The delay applies per reply, not per connection.
    options.reply_delay = 300ms;
    Portal p(options);
    PlainClient client(p);
    // Both requests go over one kept-alive connection, so the second must still wait 300ms.
    for (int i = 0; i < 2; ++i) {
        const auto began = std::chrono::steady_clock::now();
        EXPECT_EQ(client.get("/x").status, 404);
        EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms);
    }
}

TEST(PortalWan, ConnectionsPastTheLimitPerClientGetBusy) {
    PortalOptions options;
    options.max_connections_per_client = 2;
    Portal p(options);
    p.add_file(text_file("a", "hello"));
    // Held in a unique_ptr so its connection can be closed midway with reset().
    auto first = std::make_unique<PlainClient>(p);
    PlainClient second(p);
    EXPECT_EQ(first->get(p.download_url("a")).status, 200);
    EXPECT_EQ(second.get(p.download_url("a")).status, 200);

    // A third connection from the same client address, beyond the limit of 2, gets 503 with
    // Retry-After 1, and that refusal is recorded.
    const Reply busy = get(p, p.download_url("a"));
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.header("Retry-After"), "1");
    EXPECT_EQ(p.requests().back().status, 503);
    EXPECT_EQ(second.get(p.download_url("a")).status, 200);  // those within the limit go on

    // Once one closes, a new connection is let in (the portal notices the close a little later).
    first.reset();
    // Retries up to 50 times with 100ms sleeps, about five seconds, for the portal to notice the
    // closed connection.
    int status = 0;
    for (int i = 0; i < 50 && status != 200; ++i) {
        status = get(p, p.download_url("a")).status;
        if (status != 200) std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(status, 200);
}

TEST(Portal, FixtureDescribesHeadersPercentagesAndLies) {
    const auto fixture = nlohmann::json::parse(R"({"faults": [
        {"route": "file", "kind": "reply", "status": 503, "headers": {"Retry-After": "2"}, "times": 2},
        {"route": "file", "kind": "break_after", "percent": 50, "per_id": true, "times": 1},
        {"route": "file", "kind": "wrong_content_range", "shift": -10, "total": 5},
        {"route": "file", "kind": "expired_url", "status": 400}
    ]})");
    PortalOptions options;
    apply_fixture(fixture, options);
    ASSERT_EQ(options.faults.size(), 4u);
    // Fixture headers given as a JSON object become a list of name-value pairs.
    EXPECT_EQ(options.faults[0].headers, (std::vector<std::pair<std::string, std::string>>{{"Retry-After", "2"}}));
    // "percent" and "per_id" map to the same fields the builders break_at_percent() and each_id()
    // produce in the tests above.
    EXPECT_EQ(options.faults[1].percent, 50u);
    EXPECT_TRUE(options.faults[1].per_id);
    EXPECT_EQ(options.faults[2].kind, FaultKind::wrong_content_range);
    EXPECT_EQ(options.faults[2].shift, -10);
    EXPECT_EQ(options.faults[2].total, 5u);
    EXPECT_EQ(options.faults[3].kind, FaultKind::expired_url);
}
}  // namespace
}  // namespace brenvik::portal

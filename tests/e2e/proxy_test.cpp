// Runs through an HTTP proxy (Debian's tinyproxy, started by the tests): every request of a run
// goes through its tunnels and nothing straight to the portal; the configuration's keys win over
// the environment's variables; no-proxy hosts are reached straight; the proxy's password is shown
// nowhere; a proxy that refuses the tunnel fails the row at once, naming it; one that is down is
// retried like any connection that could not be made.

#include "site.h"
#include "tinyproxy.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace brenvik::e2e {
namespace {

const char* const proxy_variables[] = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"};

// A JSON string is a valid double-quoted YAML scalar.
std::string quoted(const std::string& text) { return nlohmann::json(text).dump(); }

std::string http_proxy(const std::string& url) { return "  proxy: " + quoted(url) + "\n"; }
std::string http_no_proxy(const std::string& list) { return "  no-proxy: " + quoted(list) + "\n"; }

// A client configuration for `portal` with `http_lines` in its http section and short retry waits.
std::string config_with(const portal::Portal& portal, const std::string& http_lines) {
    portal::ClientConfig config;
    config.stall_timeout = 2;
    config.http_extra = "  retry-delay: 0.02\n  retry-max-delay: 0.05\n" + http_lines;
    return portal::client_config_yaml(portal, config);
}

// Where the DRS service is: on the login's host, or on "localhost" (the same portal under
// another name), so that a no-proxy 127.0.0.1 sends the login straight and the rows through the proxy.
enum class Drs { with_login, elsewhere };

class Proxied : public DrsRun {
protected:
    void SetUp() override {
        if (!Tinyproxy::available()) GTEST_SKIP() << "tinyproxy is not installed (scripts/setup installs it)";
        for (const char* name : proxy_variables) {
            if (std::getenv(name)) GTEST_SKIP() << "the test's own environment sets " << name;
        }
    }

    // The installation's configuration with `http_lines` in its http section and short retry waits.
    void configure(const std::string& http_lines, Drs drs = Drs::with_login) const {
        std::string yaml = config_with(portal, http_lines);
        if (drs == Drs::elsewhere) {
            const std::string endpoint = portal.drs_endpoint();
            const std::string moved = portal.other_base_url() + endpoint.substr(portal.base_url().size());
            yaml.replace(yaml.find(quoted(endpoint)), quoted(endpoint).size(), quoted(moved));
        }
        install.write_config(yaml);
    }

    std::string portal_target() const { return "127.0.0.1:" + std::to_string(portal.port()); }
    std::string other_target() const { return "localhost:" + std::to_string(portal.port()); }

    // The results file of a run given --results results.tsv.
    std::string results() const { return read_file(install.work_dir() / "results.tsv"); }
};

// A DRS run's every request (login, record, access, the download, a large file's ranges over four
// connections) goes through a tunnel of the proxy: the portal accepted as many connections as the
// proxy opened tunnels to it, and the proxy was asked for nothing but tunnels. The run says on
// standard error which proxy it uses; standard output is as without one.
TEST_F(Proxied, EveryRequestOfARunGoesThroughTheProxysTunnels) {
    const Tinyproxy proxy;
    configure(http_proxy(proxy.url()) + "  segment-min-size: 1048576\n");
    const FileSpec big = add_generated("big", 6 * 1024 * 1024);
    const FileSpec small = add_text("small");
    const Result result = run({row(big), row(small)}, {"--connections", "4", "--checksum"});

    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(file_md5(local(big)), portal::md5_of(big));
    EXPECT_EQ(read_file(local(small)), "content of small\n");
    EXPECT_GE(portal.count(Route::login), 1u);
    EXPECT_EQ(portal.count(Route::drs_object), 2u);
    EXPECT_EQ(portal.count(Route::drs_access), 2u);
    std::size_t ranges = 0;
    for (const auto& r : downloads(big.id)) ranges += r.has_header("Range") ? 1u : 0u;
    EXPECT_GE(ranges, 4u);

    const std::uint64_t connections = portal.connections_accepted();
    const auto tunnels = proxy.tunnels_once([&](const auto& seen) { return seen.size() >= connections; });
    EXPECT_EQ(tunnels.size(), connections) << proxy.log();
    for (const std::string& target : tunnels) EXPECT_EQ(target, portal_target());
    EXPECT_EQ(proxy.requests().size(), tunnels.size()) << proxy.log();
    EXPECT_TRUE(contains(result.err, "brenvik-cli: using the proxy " + proxy.url() + " (from http/proxy)\n"));
    EXPECT_TRUE(lacks(result.out, "proxy"));
}

// Which settings a run takes: each key, when present, in place of its variables; the variables in
// libcurl's order otherwise; a no-proxy host reached straight. A proxy that must not be used is a
// closed port: a run that took it would fail. The variables are set for the program only.
TEST_F(Proxied, TheKeysWinOverTheEnvironmentEachOverItsOwnVariables) {
    const Tinyproxy proxy;
    const LoopbackSocket closed(LoopbackSocket::bound);
    const std::string unused = "http://127.0.0.1:" + std::to_string(closed.port());
    struct Case {
        const char* name;
        std::string http_lines;
        std::vector<std::string> env;
        bool through;
        std::string said;  // on standard error; empty: no word of a proxy
    };
    const Case cases[] = {
        {"https_proxy", "", {"https_proxy=" + proxy.url(), "all_proxy=" + unused}, true, "(from https_proxy)\n"},
        {"HTTPS_PROXY", "", {"HTTPS_PROXY=" + proxy.url(), "ALL_PROXY=" + unused}, true, "(from HTTPS_PROXY)\n"},
        {"all_proxy", "", {"all_proxy=" + proxy.url(), "ALL_PROXY=" + unused}, true, "(from all_proxy)\n"},
        {"ALL_PROXY", "", {"ALL_PROXY=" + proxy.url()}, true, "(from ALL_PROXY)\n"},
        {"key over variables",
         http_proxy(proxy.url()),
         {"https_proxy=" + unused, "ALL_PROXY=" + unused},
         true,
         "(from http/proxy)\n"},
        {"empty key: none", http_proxy(""), {"https_proxy=" + unused}, false, ""},
        {"NO_PROXY",
         "",
         {"https_proxy=" + proxy.url(), "NO_PROXY=localhost,127.0.0.1"},
         false,
         "(from https_proxy), not for localhost,127.0.0.1 (from NO_PROXY)\n"},
        {"no-proxy key",
         http_no_proxy(".0.0.1, 127.0.0.1"),
         {"https_proxy=" + proxy.url()},
         false,
         "not for .0.0.1, 127.0.0.1 (from http/no-proxy)\n"},
        {"no-proxy key over no_proxy",
         http_no_proxy(""),
         {"https_proxy=" + proxy.url(), "no_proxy=*"},
         true,
         "(from https_proxy)\n"},
        {"nothing", "", {}, false, ""},
    };
    const FileSpec file = add_text("a");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        configure(c.http_lines);
        const std::size_t tunnels_before = proxy.tunnels().size();
        const std::uint64_t connections_before = portal.connections_accepted();
        const Result result = install.run(args({row(file)}), RunOptions{{}, 60s, c.env});

        ASSERT_EQ(result.status, 0) << result.err;
        const std::uint64_t connections = portal.connections_accepted() - connections_before;
        const auto tunnels = proxy.tunnels_once(
            [&](const auto& seen) { return !c.through || seen.size() - tunnels_before >= connections; }, 20s);
        EXPECT_EQ(tunnels.size() - tunnels_before, c.through ? connections : 0u) << proxy.log();
        if (c.said.empty()) {
            EXPECT_TRUE(lacks(result.err, "proxy"));
        } else {
            EXPECT_TRUE(contains(result.err, c.said));
        }
    }
}

// no-proxy names hosts, not the whole run: a download redirected to "localhost" goes straight
// while the requests to 127.0.0.1 go through the proxy.
TEST_F(Proxied, AHostInNoProxyIsReachedStraightTheOthersThroughTheProxy) {
    const Tinyproxy proxy;
    configure(http_proxy(proxy.url()) + http_no_proxy("localhost"));
    const FileSpec file = add_text("moved");
    portal.add_fault(Fault::redirect_other_host(Route::file));
    const Result result = run({row(file)});

    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(read_file(local(file)), "content of moved\n");
    bool fetched_straight = false;
    for (const auto& r : downloads(file.id)) {
        fetched_straight |= r.header("Host").value_or("").rfind("localhost", 0) == 0 && r.status == 200;
    }
    EXPECT_TRUE(fetched_straight);
    const std::uint64_t connections = portal.connections_accepted();
    const auto tunnels = proxy.tunnels_once([&](const auto& seen) { return seen.size() + 1 >= connections; });
    EXPECT_EQ(tunnels.size() + 1, connections) << proxy.log();
    for (const std::string& target : tunnels) EXPECT_EQ(target, portal_target());
}

// A proxy that wants a password gets it from the key's user-info; the password appears nowhere:
// not on standard output or error, not in the results file.
TEST_F(Proxied, APasswordForTheProxyIsUsedAndShownNowhere) {
    const std::string secret = "pr0xy-Secret-4711";
    const Tinyproxy proxy({"alice", secret, {}});
    configure(http_proxy(proxy.url_with("alice", secret)));
    const FileSpec file = add_text("a");
    const Result result = run({row(file)}, {"--results", "results.tsv"});

    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_FALSE(proxy.tunnels_once([](const auto& seen) { return !seen.empty(); }).empty());
    EXPECT_TRUE(contains(result.err, "using the proxy http://***@127.0.0.1:" + std::to_string(proxy.port())));
    for (const std::string& text : {result.out, result.err, results()}) {
        EXPECT_TRUE(lacks(text, secret));
        EXPECT_TRUE(lacks(text, "alice"));
    }
}

// A proxy that refuses the tunnel (403: no tunnels to that port; 407: no credentials; 401: wrong
// ones) fails the row at once, naming the proxy without its credentials, however many retries are
// left. The login goes straight (no-proxy 127.0.0.1); the rows' DRS service is behind the proxy.
TEST_F(Proxied, ARefusedTunnelFailsTheRowNamingTheProxyAndIsNotRetried) {
    const std::string secret = "wrong-Secret-0815";
    struct Case {
        TinyproxyOptions options;
        bool with_credentials;
        int status;
    };
    const Case cases[] = {
        {{"", "", {1}}, false, 403},
        {{"alice", "right-one", {}}, false, 407},
        {{"alice", "right-one", {}}, true, 401},
    };
    const FileSpec file = add_text("a");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        const Tinyproxy proxy(c.options);
        const std::string url = c.with_credentials ? proxy.url_with("alice", secret) : proxy.url();
        configure(http_proxy(url) + http_no_proxy("127.0.0.1"), Drs::elsewhere);
        const Result result = run({row(file)}, {"--retries", "3", "--results", "results.tsv"});

        EXPECT_EQ(result.status, 1) << result.err;
        const std::string shown =
            std::string(c.with_credentials ? "http://***@" : "http://") + "127.0.0.1:" + std::to_string(proxy.port());
        EXPECT_TRUE(contains(
            failure_line(result.err, file.name, file.id),
            "the proxy " + shown + " (http/proxy) refused the tunnel with HTTP status " + std::to_string(c.status)))
            << result.err;
        EXPECT_TRUE(lacks(result.err, "retry"));
        const auto tunnels = proxy.tunnels_once([](const auto& seen) { return !seen.empty(); });
        EXPECT_EQ(tunnels, std::vector<std::string>{other_target()}) << proxy.log();
        EXPECT_TRUE(contains(results(), "refused the tunnel"));
        for (const std::string& text : {result.out, result.err, results()}) EXPECT_TRUE(lacks(text, secret));
    }
}

// A proxy that is down (nothing listens on its port) is a connection that could not be made: tried
// again under --retries, then the row fails naming the proxy; the login behind it the same way.
TEST_F(Proxied, AProxyThatIsDownIsRetriedThenNamed) {
    const LoopbackSocket closed(LoopbackSocket::bound);
    const std::string down = "http://127.0.0.1:" + std::to_string(closed.port());
    const FileSpec file = add_text("a");

    configure(http_proxy(down) + http_no_proxy("127.0.0.1"), Drs::elsewhere);
    const Result row_behind = run({row(file)}, {"--retries", "2"});
    EXPECT_EQ(row_behind.status, 1) << row_behind.err;
    EXPECT_TRUE(contains(row_behind.err, "; retry 2 of 2 in "));
    EXPECT_TRUE(contains(failure_line(row_behind.err, file.name, file.id),
                         "cannot connect to the proxy " + down + " (http/proxy): "))
        << row_behind.err;

    portal.clear_requests();
    configure(http_proxy(down));
    const Result login_behind = run({row(file)}, {"--retries", "1"});
    EXPECT_EQ(login_behind.status, 1) << login_behind.err;
    EXPECT_TRUE(contains(login_behind.err, "; retry 1 of 1 in "));
    EXPECT_TRUE(contains(login_behind.err, "cannot connect to the proxy " + down + " (http/proxy): "))
        << login_behind.err;
    EXPECT_EQ(portal.count(), 0u);
}

// A proxy of the test's own that records the head of every request it reads, then refuses the
// tunnel (403) or cuts the connection without a word.
class RecordingProxy {
public:
    enum class Answer { refuse, cut };
    explicit RecordingProxy(Answer answer)
        : answer_(answer), socket_(LoopbackSocket::listening), thread_([this] { serve(); }) {}
    ~RecordingProxy() {
        stop_ = true;
        thread_.join();
    }
    RecordingProxy(const RecordingProxy&) = delete;
    RecordingProxy& operator=(const RecordingProxy&) = delete;

    int port() const { return socket_.port(); }
    std::string head() const {
        const std::lock_guard lock(mutex_);
        return head_;
    }

private:
    void serve() {
        pollfd listener{socket_.fd(), POLLIN, 0};
        while (!stop_) {
            if (::poll(&listener, 1, 50) <= 0) continue;
            const os::Fd client(::accept4(socket_.fd(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!client) continue;
            std::string head;
            pollfd readable{client.get(), POLLIN, 0};
            char buffer[4096];
            while (!stop_ && head.find("\r\n\r\n") == std::string::npos) {
                if (::poll(&readable, 1, 50) <= 0) continue;
                const ssize_t n = ::read(client.get(), buffer, sizeof buffer);
                if (n <= 0) break;
                head.append(buffer, static_cast<std::size_t>(n));
            }
            const std::string refusal = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            if (answer_ == Answer::refuse) (void)!::write(client.get(), refusal.data(), refusal.size());
            const std::lock_guard lock(mutex_);
            head_ += head;
        }
    }

    Answer answer_;
    LoopbackSocket socket_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::string head_;
    std::thread thread_;
};

// A hostile proxy reads what the client sends it in the clear: the CONNECT of a request that
// carries the access token holds neither the token nor an Authorization header, only the proxy's
// own credentials.
TEST_F(Proxied, TheProxyNeverSeesTheTokenOrThePassword) {
    const RecordingProxy proxy(RecordingProxy::Answer::refuse);
    const std::string secret = "pr0xy-Secret-4711";
    configure(http_proxy("http://alice:" + secret + "@127.0.0.1:" + std::to_string(proxy.port())) +
                  http_no_proxy("127.0.0.1"),
              Drs::elsewhere);
    const FileSpec file = add_text("a");
    const Result result = run({row(file)});

    EXPECT_EQ(result.status, 1) << result.err;
    ASSERT_TRUE(eventually([&] { return !proxy.head().empty(); }));
    const std::string head = proxy.head();
    EXPECT_EQ(head.rfind("CONNECT " + other_target() + " HTTP/1.1\r\n", 0), 0u) << head;
    EXPECT_TRUE(contains(head, "\r\nProxy-Authorization: Basic "));
    EXPECT_TRUE(lacks(head, "\r\nAuthorization:"));
    EXPECT_TRUE(lacks(head, portal.access_token()));
    EXPECT_TRUE(lacks(head, portal.user().password));
    EXPECT_TRUE(lacks(result.err, secret));
}

// A proxy that cuts the tunnel before it is made is a connection broken off: tried again under
// --retries, then the row fails naming the proxy.
TEST_F(Proxied, AProxyThatCutsTheTunnelIsRetriedThenNamed) {
    const RecordingProxy proxy(RecordingProxy::Answer::cut);
    const std::string url = "http://127.0.0.1:" + std::to_string(proxy.port());
    configure(http_proxy(url) + http_no_proxy("127.0.0.1"), Drs::elsewhere);
    const FileSpec file = add_text("a");
    const Result result = run({row(file)}, {"--retries", "2"});

    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_TRUE(contains(result.err, "; retry 2 of 2 in "));
    EXPECT_TRUE(contains(failure_line(result.err, file.name, file.id), "through the proxy " + url + " (http/proxy): "))
        << result.err;
    EXPECT_TRUE(eventually([&] { return occurrences(proxy.head(), "CONNECT ") == 3; })) << proxy.head();
}

// The tunnel is TLS from end to end: a portal that can't be verified gets nothing through the
// proxy, not even the password, and is not tried again.
TEST_F(Proxied, APortalThatCannotBeVerifiedIsRefusedThroughTheTunnel) {
    const Tinyproxy proxy;
    for (const portal::CertKind kind :
         {portal::CertKind::untrusted_ca, portal::CertKind::expired, portal::CertKind::wrong_host}) {
        SCOPED_TRACE(portal::to_string(kind));
        portal::PortalOptions options;
        options.certificate = kind;
        options.users = {{"someone", "pw-that-must-not-show", ""}};
        Site site(options);
        site.install.write_config(config_with(site.portal, http_proxy(proxy.url())));
        site.portal.add_file(portal::text_file("a", "x"));
        const std::size_t tunnels_before = proxy.tunnels().size();
        const Result result = site.run(site.manifest_of({{"a", "a", "/a", md5_hex("x")}}), {"--retries", "2"});

        EXPECT_EQ(result.status, 1);
        EXPECT_TRUE(contains(result.err, ": through the proxy " + proxy.url() + " (http/proxy): SSL")) << result.err;
        EXPECT_TRUE(lacks(result.err, "retry"));
        EXPECT_TRUE(lacks(result.err, site.portal.user().password));
        EXPECT_EQ(site.portal.count(), 0u);
        const auto tunnels = proxy.tunnels_once([&](const auto& seen) { return seen.size() > tunnels_before; });
        EXPECT_EQ(tunnels.size(), tunnels_before + 1) << proxy.log();
    }
}

// An https:// proxy's certificate is verified as a server's is, against the system's store (not
// tls/ca-file, which is the portal's): a proxy whose certificate can't be verified (here the
// portal, whose CA only tls/ca-file names) gets no request and is not tried again.
TEST_F(Proxied, AnHttpsProxyWhoseCertificateCannotBeVerifiedIsRefused) {
    const std::string url = "https://127.0.0.1:" + std::to_string(portal.port());
    configure(http_proxy(url));
    const FileSpec file = add_text("a");
    const Result result = run({row(file)}, {"--retries", "2"});

    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_TRUE(contains(result.err, "cannot verify the certificate of the proxy " + url + " (http/proxy)"))
        << result.err;
    EXPECT_TRUE(lacks(result.err, "retry"));
    EXPECT_TRUE(lacks(result.err, "tls/ca-file"));
    EXPECT_EQ(portal.count(), 0u);
}

// A proxy setting that can't be right is refused before any request, with status 1, naming the key
// or the variable and never showing the value, which may hold a password.
TEST_F(Proxied, BadProxySettingsAreRefusedAtStartUpNamingTheKey) {
    const std::string secret = "Secret-in-the-URL";
    struct Case {
        std::string http_lines;
        std::vector<std::string> env;
        std::string said;
    };
    const Case cases[] = {
        {http_proxy("socks5://u:" + secret + "@127.0.0.1:1080"),
         {},
         "key 'http/proxy' must be an http:// or https:// URL"},
        {http_proxy("u:" + secret + "@127.0.0.1:3128"), {}, "key 'http/proxy' must be an http:// or https:// URL"},
        {http_proxy("http://u:" + secret + "@:3128"), {}, "key 'http/proxy' has no host"},
        {http_proxy("http://u:" + secret + "@pro xy:3128"),
         {},
         "key 'http/proxy' holds a control character or a space"},
        {http_proxy("http://u:" + secret + "@proxy\x01:3128"),
         {},
         "key 'http/proxy' holds a control character or a space"},
        {http_proxy("http://u:" + secret + "@proxy:3128\r\nX: y"), {}, "key 'http/proxy' holds a control character"},
        {http_no_proxy("localhost\n" + secret), {}, "key 'http/no-proxy' holds a control character"},
        {"", {"https_proxy=http://u:" + secret + "@pro xy:3128"}, "the environment variable https_proxy: refusing"},
    };
    const FileSpec file = add_text("a");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.said);
        configure(c.http_lines);
        const Result result = install.run(args({row(file)}), RunOptions{{}, 60s, c.env});
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_TRUE(contains(result.err, c.said));
        EXPECT_TRUE(lacks(result.err, secret));
        EXPECT_TRUE(lacks(result.out, secret));
    }
    EXPECT_EQ(portal.count(), 0u);
}

}  // namespace
}  // namespace brenvik::e2e

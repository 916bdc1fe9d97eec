#include "net/proxy.h"

#include "net/request.h"

#include <gtest/gtest.h>

#include <map>

namespace brenvik::net {
namespace {

// An environment of the given variables only.
Environment only(std::map<std::string, std::string> variables) {
    return [variables = std::move(variables)](const char* name) -> const char* {
        const auto found = variables.find(name);
        return found == variables.end() ? nullptr : found->second.c_str();
    };
}

// The keys win over the variables, each over its own; else the variables count in libcurl's order,
// where one set but empty stops the search (an empty https_proxy hides HTTPS_PROXY).
TEST(ResolveProxy, KeysWinEachOverItsVariablesThenLibcurlsOrder) {
    struct Case {
        const char* name;
        ProxyKeys keys;
        std::map<std::string, std::string> environment;
        std::string url, url_source, no_proxy, no_proxy_source;
    };
    const Case cases[] = {
        {"nothing", {}, {}, "", "", "", ""},
        {"lower case first",
         {},
         {{"https_proxy", "http://a:1"}, {"HTTPS_PROXY", "http://b:1"}},
         "http://a:1",
         "https_proxy",
         "",
         ""},
        {"upper case",
         {},
         {{"HTTPS_PROXY", "http://b:1"}, {"all_proxy", "http://c:1"}},
         "http://b:1",
         "HTTPS_PROXY",
         "",
         ""},
        {"all_proxy",
         {},
         {{"all_proxy", "http://c:1"}, {"ALL_PROXY", "http://d:1"}},
         "http://c:1",
         "all_proxy",
         "",
         ""},
        {"ALL_PROXY",
         {},
         {{"ALL_PROXY", "http://d:1"}, {"http_proxy", "http://e:1"}},
         "http://d:1",
         "ALL_PROXY",
         "",
         ""},
        {"http_proxy is not for https", {}, {{"http_proxy", "http://e:1"}}, "", "", "", ""},
        {"empty stops the search", {}, {{"https_proxy", ""}, {"HTTPS_PROXY", "http://b:1"}}, "", "https_proxy", "", ""},
        {"no_proxy first", {}, {{"no_proxy", "a.org"}, {"NO_PROXY", "b.org"}}, "", "", "a.org", "no_proxy"},
        {"NO_PROXY", {}, {{"NO_PROXY", "b.org"}}, "", "", "b.org", "NO_PROXY"},
        {"key wins",
         {"http://k:1", std::nullopt},
         {{"https_proxy", "http://a:1"}, {"NO_PROXY", "b.org"}},
         "http://k:1",
         "http/proxy",
         "b.org",
         "NO_PROXY"},
        {"empty key: no proxy", {"", std::nullopt}, {{"https_proxy", "http://a:1"}}, "", "http/proxy", "", ""},
        {"no-proxy key wins",
         {std::nullopt, ""},
         {{"https_proxy", "http://a:1"}, {"no_proxy", "*"}},
         "http://a:1",
         "https_proxy",
         "",
         "http/no-proxy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Proxy proxy = resolve_proxy(c.keys, only(c.environment));
        EXPECT_EQ(proxy.url, c.url);
        EXPECT_EQ(proxy.url_source, c.url_source);
        EXPECT_EQ(proxy.no_proxy, c.no_proxy);
        EXPECT_EQ(proxy.no_proxy_source, c.no_proxy_source);
    }
}

TEST(ResolveProxy, AVariableThatCouldBendTheRequestIsRefusedNamedNotShown) {
    for (const char* name : {"https_proxy", "ALL_PROXY"}) {
        try {
            resolve_proxy({}, only({{name, "http://u:pa ss@host:1"}}));
            ADD_FAILURE() << name << ": accepted";
        } catch (const HttpError& e) {
            EXPECT_NE(std::string(e.what()).find(std::string("variable ") + name), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).find("pa ss"), std::string::npos) << e.what();
        }
    }
    EXPECT_THROW(resolve_proxy({}, only({{"no_proxy", "a.org\nb.org"}})), HttpError);
    EXPECT_EQ(no_proxy_problem("foo\tbar"), std::optional<std::string>("holds a control character"));
}

TEST(ProxyUrlProblem, OnlyHttpOrHttpsWithAHostAndNoControlCharacter) {
    for (const char* good :
         {"http://proxy:3128", "HTTPS://proxy.example.org", "http://user:p%40ss@10.0.0.1:8080/", "http://[::1]:3128"}) {
        EXPECT_EQ(proxy_url_problem(good), std::nullopt) << good;
    }
    const char* const unencoded =
        "holds a /, ?, # or @ in its user name or password: write them %2F, %3F, %23, %40";
    const char* const unreadable =
        "is not a URL libcurl can read (check its port; an @, : or / in the user name or password is written %40, "
        "%3A, %2F)";
    const std::pair<const char*, const char*> bad[] = {
        {"socks5://proxy:1080", "must be an http:// or https:// URL"},
        {"proxy:3128", "must be an http:// or https:// URL"},
        {"ftp://proxy", "must be an http:// or https:// URL"},
        {"http://", "has no host"},
        {"http://user:secret@:3128", "has no host"},
        {"http://[]:1", "has no host"},
        {"http://pro xy:3128", "holds a control character or a space"},
        {"http://proxy:3128\r\nX: y", "holds a control character or a space"},
        {"http://proxy\t:3128", "holds a control character or a space"},
        {"http://proxy:99999", unreadable},
        {"http://u:p@ss@proxy:1", unencoded},
        // libcurl would read these as host "pxuser", port 2024: the password shown as a path.
        {"http://pxuser:2024/SECRETx@127.0.0.1:18081", unencoded},
        {"http://pxuser:2024#SECRETx@127.0.0.1:18081", unencoded},
        {"http://pxuser:2024?SECRETx@127.0.0.1:18081", unencoded},
    };
    for (const auto& [url, problem] : bad)
        EXPECT_EQ(proxy_url_problem(url), std::optional<std::string>(problem)) << url;
}

TEST(ShownProxy, NeverTheUserNameOrPassword) {
    EXPECT_EQ(shown_proxy("http://alice:s3cret@proxy:3128/path?q"), "http://***@proxy:3128");
    EXPECT_EQ(shown_proxy("http://a:p@ss@proxy:3128"), "http://***@proxy:3128");
    EXPECT_EQ(shown_proxy("HTTPS://proxy"), "https://proxy");
    EXPECT_EQ(shown_proxy("alice:s3cret@proxy:3128"), "***@proxy:3128");
    const Proxy proxy{"http://alice:s3cret@proxy:3128", "http/proxy", " localhost ", "NO_PROXY"};
    EXPECT_EQ(proxy_note(proxy),
              "using the proxy http://***@proxy:3128 (from http/proxy), not for localhost (from NO_PROXY)");
    EXPECT_EQ(proxy_note(Proxy{"", "http/proxy", "x", "no_proxy"}), std::nullopt);
    EXPECT_EQ(without_credentials("failed at alice:s3cret@proxy; s3cret", proxy), "failed at ***@proxy; ***");
    // Credentials holding what ends an authority are still credentials: all before the last @.
    EXPECT_EQ(shown_proxy("http://pxuser:SECRETpw/x@127.0.0.1:18081"), "http://***@127.0.0.1:18081");
    EXPECT_EQ(shown_proxy("http://pxuser:SECRETpw?x@127.0.0.1:18081"), "http://***@127.0.0.1:18081");
    EXPECT_EQ(shown_proxy("pxuser:SECRETpw://x@127.0.0.1:18081"), "***@127.0.0.1:18081");
    for (const char* raw : {"http://pxuser:SECRETpw/x@127.0.0.1:18081", "socks9://ab@127.0.0.1:99999",
                            "pxuser:SECRETpw://x@127.0.0.1:18081"}) {
        const Proxy odd{raw, "https_proxy", "", ""};
        const std::string message = without_credentials(std::string("Unsupported proxy syntax in '") + raw + "'", odd);
        EXPECT_EQ(message.find("SECRET"), std::string::npos) << message;
        EXPECT_EQ(message.find("ab@"), std::string::npos) << message;
        EXPECT_EQ(message.find("pxuser"), std::string::npos) << message;
    }
}

TEST(ThroughProxy, NoProxyNamesHostsAndTheirDomainsAsLibcurlDoes) {
    const auto through = [](const char* no_proxy, const char* host) {
        return through_proxy(Proxy{"http://proxy:1", "http/proxy", no_proxy, "http/no-proxy"}, host);
    };
    EXPECT_TRUE(through("", "portal.example.org"));
    EXPECT_FALSE(through("*", "portal.example.org"));
    EXPECT_FALSE(through("example.org", "portal.example.org"));
    EXPECT_FALSE(through(".example.org", "portal.example.org"));
    EXPECT_FALSE(through("other.net, EXAMPLE.org", "Portal.Example.Org."));
    EXPECT_FALSE(through("localhost 127.0.0.1", "127.0.0.1"));
    EXPECT_FALSE(through("::1", "[::1]"));
    EXPECT_TRUE(through("ample.org", "portal.example.org"));
    EXPECT_TRUE(through("portal.example.org", "example.org"));
    EXPECT_TRUE(through("*.example.org", "portal.example.org"));
    EXPECT_FALSE(through_proxy(Proxy{}, "portal.example.org"));
}

}  // namespace
}  // namespace brenvik::net

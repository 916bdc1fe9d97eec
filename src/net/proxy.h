#pragma once

// Where requests go on their way to a server: straight there, or through an HTTP proxy as a tunnel
// (CONNECT), with TLS to the server inside it. Plain types and text rules; libcurl applies them.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brenvik::net {

// A run's proxy settings, and where each came from, so that a run can say which it uses.
struct Proxy {
    std::string url;              // the proxy, user-info and all (a secret); empty: requests go straight
    std::string url_source;       // "http/proxy", "https_proxy", ...; empty: nothing named a proxy
    std::string no_proxy;         // hosts and domains reached straight, comma separated, as libcurl reads them
    std::string no_proxy_source;  // "http/no-proxy", "no_proxy", ...; empty: none
};

// What the configuration says: each key, when present, wins over its environment variables;
// present and empty, it means none (http/proxy "": no proxy, whatever the environment says).
struct ProxyKeys {
    std::optional<std::string> proxy;     // http/proxy
    std::optional<std::string> no_proxy;  // http/no-proxy
};

// A variable's value; nullptr when it is not set (getenv's contract).
using Environment = std::function<const char*(const char*)>;

// The settings of a run. A key missing leaves its part to the variables, read as libcurl reads
// them for an https URL: https_proxy, then HTTPS_PROXY, all_proxy, ALL_PROXY; no_proxy, then
// NO_PROXY. The first one set is taken, empty or not. Throws HttpError naming the variable (not
// showing its value) for one holding a control character or a space.
Proxy resolve_proxy(const ProxyKeys& keys, const Environment& environment);

// Why `url` can't be the proxy of http/proxy: "must be an http:// or https:// URL", "has no host",
// "holds a control character or a space", ...; absent if it can. The URL itself is never quoted.
std::optional<std::string> proxy_url_problem(const std::string& url);

// Why `list` can't be http/no-proxy; absent if it can.
std::optional<std::string> no_proxy_problem(const std::string& list);

// The proxy as messages show it: scheme, "***@" if it has user-info, host and port; never the user
// name or password, nor any path.
std::string shown_proxy(const std::string& url);

// The line that tells which proxy a run uses and where that came from; absent without a proxy.
std::optional<std::string> proxy_note(const Proxy& proxy);

// Whether a request to `host` goes through the proxy: one is set and no-proxy does not name the host
// or a domain of it ("*" names every host; a leading dot is the same domain). It only decides how a
// message names a failure: libcurl decides where a request goes (and reads address ranges such as
// 10.0.0.0/8 too, which this does not).
bool through_proxy(const Proxy& proxy, std::string_view host);

// `text` with the proxy's user-info, and its password, shown as "***".
std::string without_credentials(std::string text, const Proxy& proxy);

}  // namespace brenvik::net

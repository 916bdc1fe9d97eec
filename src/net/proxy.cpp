#include "net/proxy.h"

#include "net/curl_handle.h"
#include "net/request.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <tuple>

namespace brenvik::net {

namespace {

bool is_control_or_space(char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c <= 0x20 || c == 0x7f;
}

bool holds_control_or_space(std::string_view text) {
    return std::any_of(text.begin(), text.end(), is_control_or_space);
}

std::string lower(std::string_view text) {
    std::string low(text);
    std::transform(low.begin(), low.end(), low.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return low;
}

// A proxy URL taken apart as far as messages and checks need: libcurl reads one without a scheme
// as http.
struct Parts {
    std::string scheme;     // lower case; empty when the text has none
    std::string user_info;  // before the last @ of the authority; empty when none
    std::string host_port;
};

Parts split(std::string_view url) {
    Parts parts;
    const auto end = url.find("://");
    const bool named = end != std::string_view::npos && end > 0 &&
                       std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(end), [](unsigned char c) {
                           return std::isalnum(c) || c == '+' || c == '-' || c == '.';
                       });
    if (named) {
        parts.scheme = lower(url.substr(0, end));
        url.remove_prefix(end + 3);
    }
    // All before the last @ is taken for credentials, whatever it holds: a password that was not
    // percent-encoded may hold a /, ? or # that would end an authority, and is no less a secret.
    if (const auto at = url.rfind('@'); at != std::string_view::npos) {
        parts.user_info = std::string(url.substr(0, at));
        url.remove_prefix(at + 1);
    }
    parts.host_port = std::string(url.substr(0, url.find_first_of("/?#")));
    return parts;
}

std::string_view host_of(std::string_view host_port) {
    if (!host_port.empty() && host_port.front() == '[') return host_port.substr(1, host_port.find(']') - 1);
    return host_port.substr(0, host_port.find(':'));
}

bool readable_by_libcurl(const std::string& url) {
    const CurlUrl handle(curl_url());
    return handle && curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
}

// The value of the first of `names` that is set, with its name.
std::optional<std::pair<std::string, std::string>> first_set(const Environment& environment,
                                                             std::initializer_list<const char*> names) {
    for (const char* name : names) {
        if (const char* value = environment(name)) return std::make_pair(std::string(value), std::string(name));
    }
    return std::nullopt;
}

std::string trimmed(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return std::string(text);
}

std::string without_dots(std::string text) {
    while (!text.empty() && text.front() == '.') text.erase(0, 1);
    while (!text.empty() && text.back() == '.') text.pop_back();
    return lower(text);
}

}  // namespace

Proxy resolve_proxy(const ProxyKeys& keys, const Environment& environment) {
    Proxy proxy;
    if (keys.proxy) {
        proxy.url = *keys.proxy;
        proxy.url_source = "http/proxy";
    } else if (auto found = first_set(environment, {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})) {
        std::tie(proxy.url, proxy.url_source) = std::move(*found);
        if (holds_control_or_space(proxy.url)) {
            throw HttpError("the environment variable " + proxy.url_source +
                            ": refusing a proxy URL that holds a control character or a space");
        }
    }
    if (keys.no_proxy) {
        proxy.no_proxy = *keys.no_proxy;
        proxy.no_proxy_source = "http/no-proxy";
    } else if (auto found = first_set(environment, {"no_proxy", "NO_PROXY"})) {
        std::tie(proxy.no_proxy, proxy.no_proxy_source) = std::move(*found);
        if (no_proxy_problem(proxy.no_proxy)) {
            throw HttpError("the environment variable " + proxy.no_proxy_source + ": refusing a list that " +
                            *no_proxy_problem(proxy.no_proxy));
        }
    }
    return proxy;
}

std::optional<std::string> proxy_url_problem(const std::string& url) {
    static const std::string unreadable =
        "is not a URL libcurl can read (check its port; an @, : or / in the user name or password is written %40, "
        "%3A, %2F)";
    if (holds_control_or_space(url)) return "holds a control character or a space";
    const Parts parts = split(url);
    if (parts.scheme != "http" && parts.scheme != "https") return "must be an http:// or https:// URL";
    if (parts.user_info.find_first_of("/?#@") != std::string::npos) {
        return "holds a /, ?, # or @ in its user name or password: write them %2F, %3F, %23, %40";
    }
    if (host_of(parts.host_port).empty()) return "has no host";
    if (!readable_by_libcurl(url)) return unreadable;
    return std::nullopt;
}

std::optional<std::string> no_proxy_problem(const std::string& list) {
    const bool control = std::any_of(list.begin(), list.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c < 0x20 || c == 0x7f;
    });
    if (control) return std::string("holds a control character");
    return std::nullopt;
}

std::string shown_proxy(const std::string& url) {
    const Parts parts = split(url);
    return (parts.scheme.empty() ? "" : parts.scheme + "://") + (parts.user_info.empty() ? "" : "***@") +
           parts.host_port;
}

std::optional<std::string> proxy_note(const Proxy& proxy) {
    if (proxy.url.empty()) return std::nullopt;
    std::string line = "using the proxy " + shown_proxy(proxy.url) + " (from " + proxy.url_source + ")";
    if (!trimmed(proxy.no_proxy).empty()) {
        line += ", not for " + trimmed(proxy.no_proxy) + " (from " + proxy.no_proxy_source + ")";
    }
    return line;
}

// libcurl's rule: "*" alone names every host; else each name in the list (commas or spaces between)
// names that host and every host of that domain.
bool through_proxy(const Proxy& proxy, std::string_view host) {
    if (proxy.url.empty()) return false;
    const std::string list = trimmed(proxy.no_proxy);
    if (list == "*") return false;
    if (!host.empty() && host.front() == '[') host = host.substr(1, host.find(']') - 1);
    const std::string name = without_dots(std::string(host));
    std::size_t from = 0;
    while (from < list.size()) {
        const std::size_t end = std::min(list.find_first_of(", \t", from), list.size());
        const std::string entry = without_dots(list.substr(from, end - from));
        from = end + 1;
        if (entry.empty()) continue;
        if (name == entry) return false;
        if (name.size() > entry.size() && name.compare(name.size() - entry.size(), entry.size(), entry) == 0 &&
            name[name.size() - entry.size() - 1] == '.') {
            return false;
        }
    }
    return true;
}

std::string without_credentials(std::string text, const Proxy& proxy) {
    const Parts parts = split(proxy.url);
    if (parts.user_info.empty()) return text;
    // libcurl quotes the proxy's text whole in some messages ("Unsupported proxy syntax in '...'").
    const std::string shown = shown_proxy(proxy.url);
    for (auto at = text.find(proxy.url); at != std::string::npos; at = text.find(proxy.url, at + shown.size())) {
        text.replace(at, proxy.url.size(), shown);
    }
    if (const auto at = text.find(parts.user_info); at != std::string::npos) text.replace(at, parts.user_info.size(), "***");
    const auto colon = parts.user_info.find(':');
    const std::string password = colon == std::string::npos ? "" : parts.user_info.substr(colon + 1);
    for (const std::string& secret : {parts.user_info, password}) {
        // A password of a letter or two would blot out half the message, and libcurl never shows one.
        if (secret.size() < 3) continue;
        for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
            text.replace(at, secret.size(), "***");
        }
    }
    return text;
}

}  // namespace brenvik::net

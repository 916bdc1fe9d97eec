#include "drs/object_address.h"

#include "drs/drs_api.h"
#include "drs/drs_error.h"
#include "net/origin.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string_view>

namespace brenvik::drs {

namespace {

constexpr std::string_view scheme = "drs://";
constexpr std::string_view standard_path = "/ga4gh/drs/v1/objects";

bool starts_with_scheme(std::string_view text) {
    if (text.size() < scheme.size()) return false;
    return std::equal(scheme.begin(), scheme.end(), text.begin(),
                      [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    const char l = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return l >= 'a' && l <= 'f' ? l - 'a' + 10 : -1;
}

// A host name, an IPv4 address or an IPv6 one in brackets.
bool plain_host(std::string_view host) {
    const bool bracketed = host.size() > 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) host = host.substr(1, host.size() - 2);
    return std::all_of(host.begin(), host.end(), [bracketed](unsigned char c) {
        return bracketed ? std::isxdigit(c) || c == ':' || c == '.' : std::isalnum(c) || c == '.' || c == '-';
    });
}

// Messages show the identifier as the manifest gave it, control characters as "?".
class UriReader {
public:
    explicit UriReader(const std::string& identifier) : identifier_(identifier) {}

    [[noreturn]] void fail(const std::string& problem) const {
        std::string shown = shown_identifier(identifier_);
        std::replace_if(shown.begin(), shown.end(), [](unsigned char c) { return std::iscntrl(c); }, '?');
        throw DrsError("the DRS URI '" + shown + "' " + problem);
    }

    // `text` percent-decoded once, then fit to stand in a URL path as it is.
    std::string object_id(std::string_view text, const char* what) const {
        if (text.empty()) fail(std::string("has an empty ") + what);
        std::string decoded;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] != '%') {
                decoded += text[i];
                continue;
            }
            const int high = i + 2 < text.size() ? hex_value(text[i + 1]) : -1;
            const int low = high >= 0 ? hex_value(text[i + 2]) : -1;
            if (low < 0) fail(std::string("has a '%' not followed by two hex digits in its ") + what);
            decoded += static_cast<char>(high * 16 + low);
            i += 2;
        }
        if (!usable_in_url_path(decoded)) {
            fail(std::string("has an ") + what + " that can't be used in a URL path once decoded ('/', '..', '%', a space...)");
        }
        return decoded;
    }

    // "host" or "host:port", checked.
    void check_authority(std::string_view authority) const {
        if (authority.empty()) fail("has an empty host");
        std::string_view host = authority;
        if (const std::size_t colon = authority.rfind(':');
            colon != std::string_view::npos && authority.back() != ']') {
            host = authority.substr(0, colon);
            const std::string_view port = authority.substr(colon + 1);
            const bool digits = !port.empty() && port.size() <= 5 &&
                                std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); });
            if (!digits || std::stoi(std::string(port)) < 1 || std::stoi(std::string(port)) > 65535) {
                fail("has a port out of range (1 to 65535)");
            }
        }
        if (host.empty()) fail("has an empty host");
        if (!plain_host(host)) fail("has a host that is not a host name or address");
    }

private:
    const std::string& identifier_;
};

const std::string* prefix_url(const std::string& prefix, const config::Endpoints& endpoints) {
    const std::string wanted = lower(prefix);
    for (const auto& [known, url] : endpoints.drs_prefixes) {
        if (known == wanted) return &url;
    }
    return nullptr;
}

// "host:443" with no prefix of that name: a hostname-based URI without its id.
bool port_only(std::string_view rest, const config::Endpoints& endpoints) {
    const std::size_t colon = rest.rfind(':');
    const std::string_view after = rest.substr(colon + 1);
    const bool digits = !after.empty() && std::all_of(after.begin(), after.end(), [](unsigned char c) {
        return std::isdigit(c);
    });
    return digits && !prefix_url(std::string(rest.substr(0, rest.find(':'))), endpoints);
}

ObjectAddress compact(const UriReader& uri, std::string_view rest, const config::Endpoints& endpoints) {
    const std::size_t colon = rest.find(':');
    const std::string prefix(rest.substr(0, colon));
    if (prefix.empty()) uri.fail("has an empty prefix");
    const std::string_view accession = rest.substr(colon + 1);
    if (accession.empty()) uri.fail("has no accession after its prefix '" + prefix + "'");
    const std::string* url = prefix_url(prefix, endpoints);
    if (!url) uri.fail("has the prefix '" + prefix + "', which drs/prefixes does not list");
    ObjectAddress address;
    address.id = uri.object_id(accession, "accession");
    address.record_url = *url;
    address.record_url.replace(url->find("{id}"), 4, address.id);
    if (url->size() > 5 && url->compare(url->size() - 5, 5, "/{id}") == 0) address.service = url->substr(0, url->size() - 5);
    return address;
}

ObjectAddress hostname_based(const UriReader& uri, std::string_view authority, std::string_view path) {
    uri.check_authority(authority);
    ObjectAddress address;
    address.id = uri.object_id(path, "id");
    address.service = "https://" + std::string(authority) + std::string(standard_path);
    address.record_url = address.service + "/" + address.id;
    return address;
}

}  // namespace

ObjectAddress address_of(const std::string& identifier, const config::Endpoints& endpoints) {
    if (endpoints.drs_profile != config::DrsProfile::ga4gh || !starts_with_scheme(identifier)) {
        return {identifier, endpoints.DRS_OBJECT_ENDPOINT + "/" + identifier, endpoints.DRS_OBJECT_ENDPOINT};
    }
    const UriReader uri(identifier);
    const std::string_view rest = std::string_view(identifier).substr(scheme.size());
    if (rest.find_first_of("?#") != std::string_view::npos) uri.fail("has a query or fragment");
    const std::size_t slash = rest.find('/');
    if (rest.substr(0, slash).find('@') != std::string_view::npos) uri.fail("holds user-info, which is not sent anywhere");
    if (slash == std::string_view::npos) {
        if (rest.find(':') == std::string_view::npos || port_only(rest, endpoints)) {
            uri.fail("has no id: drs://<host>[:<port>]/<id> or drs://<prefix>:<accession>");
        }
        return compact(uri, rest, endpoints);
    }
    const std::string_view after = rest.substr(slash + 1);
    if (const std::size_t colon = after.find(':'); colon != std::string_view::npos &&
                                                   after.find('/') == std::string_view::npos &&
                                                   prefix_url(std::string(after.substr(0, colon)), endpoints)) {
        return compact(uri, after, endpoints);  // drs://<provider>/<prefix>:<accession>
    }
    return hostname_based(uri, rest.substr(0, slash), after);
}

std::string shown_identifier(const std::string& identifier) {
    if (!starts_with_scheme(identifier)) return identifier;
    std::string shown = identifier;
    // User-info may hold a password, and one not percent-encoded may hold a "/", "?" or "#" that
    // would end it early: all up to the last @ goes. (An @ in an id costs its host, never a secret.)
    if (const std::size_t at = shown.rfind('@'); at != std::string::npos && at >= scheme.size()) {
        shown.replace(scheme.size(), at - scheme.size(), "***");
    }
    return shown.substr(0, shown.find_first_of("?#", scheme.size()));
}

bool token_may_go_to(const std::string& url, const config::Endpoints& endpoints) {
    if (endpoints.drs_profile != config::DrsProfile::ga4gh) return true;
    const std::optional<std::string> origin = net::origin_of(url);
    return origin && std::find(endpoints.token_origins.begin(), endpoints.token_origins.end(), *origin) !=
                         endpoints.token_origins.end();
}

}  // namespace brenvik::drs

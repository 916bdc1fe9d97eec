/*
 * Checks the text of DRS server settings. A prefix entry maps an accession prefix to an https URL
 * template holding {id}, and a token-origin entry must be a bare https origin. prefix_problem
 * returns the first problem as message text, or empty text when there is none. origin_text applies
 * its own stricter authority check before handing the text to net::origin_of for the normalized
 * origin.
 */
#include "config/drs_servers.h"

#include "net/origin.h"
#include "net/request.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace brenvik::config {

namespace {

constexpr std::string_view id_mark = "{id}";
constexpr std::string_view scheme = "https://";

// "host" or "host:port" as an origin writes them: a host name, an IPv4 address or a bracketed IPv6
// one, and a port from 1 to 65535 without a leading zero.
bool plain_authority(std::string_view authority) {
    std::string_view host = authority;
    std::string_view port;
    // A trailing ']' means the last colon lies inside an IPv6 literal: "[::1]" has no port, while
    // "[::1]:8443" splits into "[::1]" and "8443".
    if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos && authority.back() != ']') {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
        // Five digits at most keeps stol in range. "0" and "08443" fail on the leading zero, and
        // "70000" passes here but fails the 65535 test.
        const bool digits =
            !port.empty() && port.size() <= 5 && port.front() != '0' &&
            std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); });
        if (!digits || std::stol(std::string(port)) > 65535) return false;
    }
    // Requiring more than two characters keeps "[]" from being an empty bracketed host; it falls
    // to the name check, where '[' fails.
    const bool bracketed = host.size() > 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) host = host.substr(1, host.size() - 2);
    return !host.empty() && std::all_of(host.begin(), host.end(), [bracketed](unsigned char c) {
        return bracketed ? std::isxdigit(c) || c == ':' || c == '.' : std::isalnum(c) || c == '.' || c == '-';
    });
}

bool fits_on_the_wire(const std::string& text) {
    // Refuses space, the C0 controls and DEL; bytes from 0x80 up pass.
    return std::none_of(text.begin(), text.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
}

}  // namespace

std::string prefix_problem(const std::string& prefix, const std::string& url) {
    const bool plain = std::all_of(prefix.begin(), prefix.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '.' || c == '_' || c == '-';
    });
    // The prefix may hold anything at this point, so only this message passes it through shown();
    // later messages quote it raw because it has passed.
    if (prefix.empty() || !plain) return "has the prefix '" + shown(prefix) + "': only letters, digits, '.', '_', '-'";
    const std::string where = "gives prefix '" + prefix + "' ";
    if (!fits_on_the_wire(url)) return where + "a URL holding a space or control character";
    const std::size_t mark = url.find(id_mark);
    if (mark == std::string::npos || url.find(id_mark, mark + 1) != std::string::npos) {
        return where + "the URL " + net::redact(url) + ", which must hold {id} exactly once";
    }
    std::string example = url;
    example.replace(mark, id_mark.size(), "id");
    if (!net::is_https(url) || !net::origin_of(example)) return where + "the URL " + net::redact(url) + ", not https";
    const std::string_view rest = std::string_view(url).substr(scheme.size());
    const std::size_t path = rest.find('/');
    // The authority ends at the first '/', and an '@' inside it is user-info.
    if (rest.substr(0, path).find('@') != std::string_view::npos) {
        return where + "the URL " + net::redact(url) + " with user-info: credentials don't go in URLs";
    }
    // An accession must never choose the host.
    if (path == std::string_view::npos || mark < scheme.size() + path) {
        return where + "the URL " + net::redact(url) + ", which must hold {id} in its path";
    }
    return {};
}

std::optional<std::string> origin_text(const std::string& text) {
    if (!net::is_https(text) || !fits_on_the_wire(text)) return std::nullopt;
    std::string_view authority = std::string_view(text).substr(scheme.size());
    if (!authority.empty() && authority.back() == '/') authority.remove_suffix(1);
    if (!plain_authority(authority)) return std::nullopt;
    return net::origin_of(text);
}

std::string shown(std::string text) {
    std::replace_if(text.begin(), text.end(), [](unsigned char c) { return std::iscntrl(c); }, '?');
    return text;
}

std::string lower_case(std::string text) {
    // Each byte goes through unsigned char, so bytes above 0x7f are valid arguments to tolower.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

}  // namespace brenvik::config

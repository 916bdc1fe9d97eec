/*
 * Turns one element of a DRS record's access_methods array into an AccessMethod, refusing unusable
 * members with a DrsObjectError. read_access_method builds a MethodReader and checks "available"
 * first. It then reads access_id, and reads access_url only when there is no access id, so an
 * inline URL beside an access id is never checked. Every message is prefixed with the object id
 * and the method's index. An inline URL is checked for length, wire characters, https and
 * user-info. Its headers must be "Name: value" texts, unique by name regardless of case, and none
 * of them among own_headers.
 */
#include "drs/access_method.h"

#include "api/reply.h"
#include "drs/drs_object.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

namespace brenvik::drs {

namespace {

using nlohmann::json;

// Headers whose value the client decides (the connection, the body's framing, the range of a
// resume): one from a reply would change what the download is.
constexpr std::array<std::string_view, 13> own_headers = {
    "host",    "content-length", "transfer-encoding", "connection", "range", "if-range", "expect",
    "user-agent", "accept-encoding", "te", "upgrade", "keep-alive", "proxy-authorization"};

// Spaces pass here, since a header value may hold them; only trimmed() then deals with them at the
// ends.
bool control_free(std::string_view text) {
    return std::none_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return std::iscntrl(u) != 0;
    });
}

// RFC 9110 token characters: what a header name is made of.
bool token(std::string_view name) {
    // The non-alphanumeric token characters.
    static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || extra.find(c) != std::string_view::npos;
    });
}

// Lowered so "Host" and "HOST" both match own_headers and earlier names.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::string_view trimmed(std::string_view text) {
    // An all-space value trims to empty, which header() then refuses as having no value.
    const auto first = text.find_first_not_of(' ');
    if (first == std::string_view::npos) return {};
    // For "  abc ", first is 2 and the last non-space is 4, giving length 3: "abc".
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

class MethodReader {
public:
    // where_ reads like "DRS object 'x': access_methods[2]".
    MethodReader(const json& method, std::size_t index, const std::string& id)
        : method_(method), where_("DRS object '" + id + "': access_methods[" + std::to_string(index) + "]") {}

    void check_available() const {
        const json* available = member("available");
        if (!available) return;
        // A non-boolean such as "yes" is refused rather than read as true.
        if (!available->is_boolean()) fail("member \"available\" must be true or false");
        // Only an explicit false is refused; an absent or null "available" counts as available.
        if (!available->get<bool>()) {
            fail(
                "is not available (\"available\": false): the file must first be restored, for instance from cold "
                "storage, before it can be downloaded");
        }
    }

    std::optional<std::string> access_id() const {
        const json* value = member("access_id");
        if (!value) return std::nullopt;
        if (!value->is_string()) fail("member \"access_id\" must be text");
        return value->get<std::string>();
    }

    std::optional<InlineUrl> inline_url() const {
        const json* value = member("access_url");
        if (!value) return std::nullopt;
        if (!value->is_object()) fail("member \"access_url\" must be an object with a text \"url\"");
        const std::string* url = value->contains("url") && (*value)["url"].is_string()
                                     ? &(*value)["url"].get_ref<const std::string&>()
                                     : nullptr;
        // fail never returns, so `url` is non-null from here on.
        if (!url) fail("member \"access_url\" has no text member \"url\"");
        check_url(*url);
        // The URL is checked before the headers, so its problems are reported first.
        return InlineUrl{*url, headers(*value)};
    }

    // [[noreturn]] lets callers go on after a failed check as if it had succeeded.
    [[noreturn]] void fail(const std::string& problem) const { throw DrsObjectError(where_ + " " + problem); }

private:
    const json* member(const char* name) const {
        const auto found = method_.find(name);
        // A JSON null counts as absent, as if the member were missing.
        return found == method_.end() || found->is_null() ? nullptr : &*found;
    }

    // Shown nowhere: an inline URL may be signed, and its bytes are the problem.
    void check_url(const std::string& url) const {
        if (url.size() > access_value_limit) {
            // Checked first, so a very long URL is refused before any part of it is redacted into
            // a message.
            fail("member \"access_url.url\" is longer than " + std::to_string(access_value_limit) + " bytes; refused");
        }
        if (!api::fits_on_the_wire(url)) {
            fail("member \"access_url.url\" holds a control character or a space; refused");
        }
        // net::redact keeps the URL's secret parts out of the message.
        if (!net::is_https(url)) fail("member \"access_url.url\" " + net::redact(url) + " is not https");
        const std::string_view rest = std::string_view(url).substr(std::string_view("https://").size());
        if (rest.substr(0, rest.find_first_of("/?#")).find('@') != std::string_view::npos) {
            fail("member \"access_url.url\" " + net::redact(url) + " holds user-info: credentials don't go in URLs");
        }
    }

    std::vector<net::Header> headers(const json& access_url) const {
        const auto found = access_url.find("headers");
        if (found == access_url.end() || found->is_null()) return {};
        if (!found->is_array()) fail("member \"access_url.headers\" must be a list of texts");
        std::vector<net::Header> out;
        for (std::size_t i = 0; i < found->size(); ++i) {
            net::Header next = header((*found)[i], i);
            for (const net::Header& earlier : out) {
                // Names compare regardless of case: "X-Token" followed by "x-token" fails at the
                // second index.
                if (lower(earlier.name) == lower(next.name)) {
                    fail("member \"access_url.headers[" + std::to_string(i) + "]\" names " + next.name + " again");
                }
            }
            out.push_back(std::move(next));
        }
        return out;
    }

    // "Name: value", its value never shown: it is usually a credential.
    net::Header header(const json& line, std::size_t i) const {
        const std::string at = "member \"access_url.headers[" + std::to_string(i) + "]\" ";
        if (!line.is_string()) fail("member \"access_url.headers\" must be a list of texts");
        const std::string& text = line.get_ref<const std::string&>();
        if (text.size() > access_value_limit)
            fail(at + "is longer than " + std::to_string(access_value_limit) + " bytes");
        // Tabs and other controls are refused here, so trimming needs to handle only spaces.
        if (!control_free(text)) fail(at + "holds a control character; refused");
        const auto colon = text.find(':');
        if (colon == std::string::npos) fail(at + "is not \"Name: value\" (no colon)");
        const std::string_view name(text.data(), colon);
        // "Name : v" gives the name "Name ", whose space is not a token character; ":v" gives an
        // empty name.
        if (!token(name)) fail(at + "has no usable header name before its colon");
        const std::string lowered = lower(name);
        if (std::find(own_headers.begin(), own_headers.end(), lowered) != own_headers.end()) {
            fail(at + "names " + std::string(name) + ", a header the client sets itself; refused");
        }
        // Spaces inside the value are kept: "Authorization:  Bearer x " yields "Bearer x".
        std::string value(trimmed(std::string_view(text).substr(colon + 1)));
        if (value.empty()) fail(at + "has no value; refused");
        return {std::string(name), std::move(value)};
    }

    // A reference to the caller's JSON: the reader must not outlive the element it reads.
    const json& method_;
    std::string where_;
};

}  // namespace

AccessMethod read_access_method(const json& method, std::size_t index, const std::string& id) {
    const MethodReader read(method, index, id);
    // Availability comes first, so an unavailable method is reported as such even when its other
    // members are broken.
    read.check_available();
    AccessMethod found{read.access_id(), std::nullopt};
    if (!found.access_id) found.inline_url = read.inline_url();
    // The message names both members, since either one would do.
    if (!found.access_id && !found.inline_url) read.fail("has neither a text \"access_id\" nor an \"access_url\"");
    return found;
}

}  // namespace brenvik::drs

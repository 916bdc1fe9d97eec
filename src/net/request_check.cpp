#include "net/request_check.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace brenvik::net {

namespace {

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

bool is_token(std::string_view name) {
    static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return std::isalnum(c) || extra.find(ch) != std::string_view::npos;
    });
}

bool is_field_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c != '\t' && is_control(c);
    });
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

std::string method_name(Method method) { return method == Method::post ? "POST" : "GET"; }

}  // namespace

void check_request(const Request& request) {
    const std::string method = method_name(request.method);
    const bool bad_url = std::any_of(request.url.begin(), request.url.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c == ' ' || is_control(c);
    });
    // The URL is not shown: it is what holds the bytes that must not reach a message.
    if (bad_url) throw HttpError(method + ": refusing the URL: it holds a control character or a space");
    for (const Header& header : request.headers) {
        if (!is_token(header.name)) {
            throw HttpError(describe(request) + ": refusing a header whose name is not a token");
        }
        if (!is_field_value(header.value)) {
            throw HttpError(describe(request) + ": refusing header '" + header.name +
                            "': its value holds a control character");
        }
    }
}

std::string describe(const Request& request) { return method_name(request.method) + " " + redact(request.url); }

bool asks_for_range(const Request& request) {
    return std::any_of(request.headers.begin(), request.headers.end(),
                       [](const Header& header) { return equal_ignoring_case(header.name, "Range"); });
}

std::string check_before_sending(const Request& request) {
    check_request(request);
    std::string where = describe(request);
    if (!is_https(request.url)) throw HttpError(where + ": refusing a URL that is not https");
    return where;
}

}  // namespace brenvik::net

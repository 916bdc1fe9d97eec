#include "net/request.h"

#include <cctype>

namespace brenvik::net {

bool is_https(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    if (url.size() < scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
    }
    return true;
}

std::string redact(const std::string& url) {
    std::string shown = url.substr(0, url.find_first_of("?#"));
    auto scheme = shown.find("://");
    if (scheme != std::string::npos && shown.find('/') < scheme) scheme = std::string::npos;
    const std::size_t from = scheme == std::string::npos ? 0 : scheme + 3;
    const std::string_view authority = std::string_view(shown).substr(from, shown.find('/', from) - from);
    // The host follows the last @: a password may hold one.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) shown.replace(from, at, "***");
    return shown;
}

}  // namespace brenvik::net

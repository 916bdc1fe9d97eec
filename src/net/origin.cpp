#include "net/origin.h"

#include "net/curl_handle.h"

#include <algorithm>
#include <cctype>

namespace brenvik::net {

namespace {

std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned int flags) {
    char* text = nullptr;
    const CURLUcode code = curl_url_get(url, which, &text, flags);
    const CurlText owned(text);
    if (code != CURLUE_OK || !owned) return std::nullopt;
    return std::string(owned.get());
}

}  // namespace

std::optional<std::string> origin_of(const std::string& url) {
    const CurlUrl handle(curl_url());
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    const auto scheme = part(handle.get(), CURLUPART_SCHEME, 0);
    const auto host = part(handle.get(), CURLUPART_HOST, 0);
    const auto port = part(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || !port) return std::nullopt;
    std::string origin = *scheme + "://" + *host + ":" + *port;
    // Scheme and host name compare without case.
    std::transform(origin.begin(), origin.end(), origin.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return origin;
}

}  // namespace brenvik::net

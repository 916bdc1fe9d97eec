#include "net/proxy_failure.h"

#include "net/curl_handle.h"

namespace brenvik::net {

namespace {

// The host the attempt was last sent to (a redirect's target, when one was followed).
std::string last_host(CURL* curl) {
    const char* url = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || !url) return "";
    const CurlUrl handle(curl_url());
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url, 0) != CURLUE_OK) return "";
    char* host = nullptr;
    const CURLUcode code = curl_url_get(handle.get(), CURLUPART_HOST, &host, 0);
    const CurlText owned(host);
    return code == CURLUE_OK && owned ? std::string(owned.get()) : "";
}

std::string refusal_hint(long status) {
    if (status == 407 || status == 401) return " (check the proxy's user name and password)";
    if (status == 403) return " (the proxy does not allow a tunnel to this host and port)";
    return "";
}

}  // namespace

bool proxy_certificate_refused(CURL* curl) {
    long result = 0;
    return curl_easy_getinfo(curl, CURLINFO_PROXY_SSL_VERIFYRESULT, &result) == CURLE_OK && result != 0;
}

std::optional<HttpError> proxy_failure(CURL* curl, CURLcode code, const std::string& detail, Remedy remedy,
                                       const std::string& where, const Proxy& proxy) {
    if (proxy.url.empty()) return std::nullopt;
    const std::string named = "the proxy " + shown_proxy(proxy.url) + " (" + proxy.url_source + ")";
    long tunnel_status = 0;
    curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &tunnel_status);
    if (tunnel_status >= 300) {
        return HttpError(where + ": " + named + " refused the tunnel with HTTP status " +
                             std::to_string(tunnel_status) + refusal_hint(tunnel_status),
                         is_transient_status(tunnel_status) ? remedy : Remedy::none);
    }
    if (code == CURLE_PEER_FAILED_VERIFICATION && proxy_certificate_refused(curl)) {
        return HttpError(where + ": cannot verify the certificate of " + named +
                         " against the system's store: " + without_credentials(detail, proxy));
    }
    if (code == CURLE_COULDNT_RESOLVE_PROXY) {
        return HttpError(where + ": cannot find the host of " + named + ": " + without_credentials(detail, proxy));
    }
    if (!through_proxy(proxy, last_host(curl))) return std::nullopt;
    // Through a proxy, the one connection libcurl makes itself is to the proxy.
    const std::string lead = code == CURLE_COULDNT_CONNECT ? "cannot connect to " : "through ";
    return HttpError(where + ": " + lead + named + ": " + without_credentials(detail, proxy), remedy);
}

}  // namespace brenvik::net

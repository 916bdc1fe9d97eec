#pragma once

#include "net/proxy.h"
#include "net/request.h"

#include <curl/curl.h>
#include <optional>
#include <string>

namespace brenvik::net {

// Whether the attempt on `curl` failed on the certificate of an https:// proxy (verified against
// the system's store, never tls/ca-file, which is the portal's).
bool proxy_certificate_refused(CURL* curl);

// The failure of an attempt on `curl` that ended with `code` (libcurl's message `detail`, its
// remedy as a connection failure `remedy`) when it went through the proxy: named as the proxy's,
// without its credentials. A tunnel the proxy refused (a 4xx reply to CONNECT: 403 not allowed,
// 407 or 401 wrong credentials) and a proxy certificate that can't be verified are Remedy::none; a
// proxy that failed for a moment (5xx, 408, 429), could not be reached or cut the tunnel keeps
// `remedy`. Absent when the request went straight.
std::optional<HttpError> proxy_failure(CURL* curl, CURLcode code, const std::string& detail, Remedy remedy,
                                       const std::string& where, const Proxy& proxy);

}  // namespace brenvik::net

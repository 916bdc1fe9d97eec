#pragma once

#include "net/proxy.h"
#include "net/request.h"

#include <curl/curl.h>
#include <optional>
#include <string>

namespace brenvik::net {

// The failure of an attempt on `curl` that ended with `code` (libcurl's message `detail`, its
// remedy as a connection failure `remedy`) when it went through the proxy: named as the proxy's,
// without its credentials. A tunnel the proxy refused (a 4xx reply to CONNECT: 403 not allowed, 407
// or 401 wrong credentials) is Remedy::none; a proxy that failed for a moment (5xx, 408, 429), could
// not be reached or cut the tunnel keeps `remedy`. Absent when the request went straight.
std::optional<HttpError> proxy_failure(CURL* curl, CURLcode code, const std::string& detail, Remedy remedy,
                                       const std::string& where, const Proxy& proxy);

}  // namespace brenvik::net

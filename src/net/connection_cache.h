#pragma once

#include "net/curl_handle.h"

#include <string>

namespace brenvik::net {

// The connections, TLS sessions and DNS answers of a Client and of every transfer made beside it
// (Streams): an API request, a single download and a file's segments each reuse what another
// left, so that a worker process keeps its connections for its whole life. Used from one thread
// only, so no locks.
class ConnectionCache {
public:
    // Throws HttpError when libcurl can't share them.
    ConnectionCache();

    // Makes `curl` use the cache from now on (curl_easy_reset keeps it). `curl` must be cleaned
    // up before the cache is. Throws HttpError naming `where`.
    void attach(CURL* curl, const std::string& where) const;

private:
    CurlShare share_;
};

}  // namespace brenvik::net

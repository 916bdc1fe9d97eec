/*
 * Builds a single libcurl share handle that pools connections, TLS sessions and DNS answers, then
 * attaches it to easy handles; any refusal from libcurl becomes an HttpError, so a cache that
 * exists shares all three.
 */
#include "net/connection_cache.h"

#include "net/request.h"

namespace brenvik::net {

ConnectionCache::ConnectionCache() : share_(curl_share_init()) {
    if (!share_) throw HttpError("cannot create a libcurl share");
    // If a later kind is refused, share_ already owns the share, so the throw still frees it.
    for (const curl_lock_data data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_SSL_SESSION, CURL_LOCK_DATA_DNS}) {
        if (const CURLSHcode code = curl_share_setopt(share_.get(), CURLSHOPT_SHARE, data); code != CURLSHE_OK) {
            throw HttpError(std::string("cannot share connections between libcurl handles: ") + curl_share_strerror(code));
        }
    }
}

void ConnectionCache::attach(CURL* curl, const std::string& where) const {
    if (const CURLcode code = curl_easy_setopt(curl, CURLOPT_SHARE, share_.get()); code != CURLE_OK) {
        throw HttpError(where + ": cannot set CURLOPT_SHARE: " + curl_easy_strerror(code));
    }
}

}  // namespace brenvik::net

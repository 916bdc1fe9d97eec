#pragma once

#include "net/curl_handle.h"
#include "net/request.h"
#include "net/transfer.h"

#include <curl/curl.h>
#include <string>

namespace brenvik::net {

// Whether an attempt may reuse a kept-alive connection or must open a new one.
enum class Connection { reuse, fresh };

// Sets every libcurl option of one attempt on `curl` (reset beforehand): https only, certificates
// verified, the proxy (a tunnel, or none: never one libcurl finds in the environment by itself), the
// time-outs and the low-speed rule, redirects, the request itself and the callbacks into
// `transfer`. Throws HttpError "<where>: cannot set CURLOPT_...: <reason>" if libcurl refuses one,
// so that no promise rests on an option that did not take.
void set_easy_options(CURL* curl, const Request& request, const Options& options, curl_slist* headers,
                      Transfer& transfer, char* error_buffer, Connection connection, const std::string& where);

// The request's headers as libcurl takes them. Throws HttpError "<where>: out of memory".
CurlSlist header_list(const Request& request, const std::string& where);

}  // namespace brenvik::net

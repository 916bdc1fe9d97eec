#include "net/library_version.h"

#include <curl/curl.h>

namespace brenvik::net {

std::string library_version() { return std::string("libcurl/") + curl_version_info(CURLVERSION_NOW)->version; }

}  // namespace brenvik::net

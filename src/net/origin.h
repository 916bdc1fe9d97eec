#pragma once

#include <optional>
#include <string>

namespace brenvik::net {

// "scheme://host:port" of an absolute URL, in lower case, the port filled in from the scheme
// when the URL has none; absent if libcurl can't take the URL apart.
std::optional<std::string> origin_of(const std::string& url);

}  // namespace brenvik::net

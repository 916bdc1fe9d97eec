#pragma once

#include "net/request.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace brenvik::drs {

// A download URL that a standard DRS record gives inline ("access_url"), with the headers that
// go with that download and with nothing else.
struct InlineUrl {
    std::string url;
    std::vector<net::Header> headers;
};

// An access method as a standard DRS record writes it: by its access id (for an access request)
// or its URL inline. The access id wins when it has both.
struct AccessMethod {
    std::optional<std::string> access_id;
    std::optional<InlineUrl> inline_url;
};

// The longest URL or header an access method may give: longer is a hostile or broken reply.
inline constexpr std::size_t access_value_limit = 8192;

// Reads `method` (element `index` of the record of object `id`). Throws DrsObjectError for
// "available": false (the file must first be restored), for a member of the wrong kind, for a
// method with neither "access_id" nor "access_url", and for an inline URL that is not https,
// holds a space or control character or is over the limit; likewise for a header that is not
// "Name: value" text fit for the wire or that names one of the headers the client sets itself
// (Host, ...). Messages name the member, never a URL's query or a header's value.
AccessMethod read_access_method(const nlohmann::json& method, std::size_t index, const std::string& id);

}  // namespace brenvik::drs

#pragma once

#include "net/request.h"

#include <string>

namespace brenvik::net {

// Refuses, before anything is sent, what could split or bend the request on the wire: a URL with
// a control character or a space, a header name that is not an HTTP token, a header value with a
// control character (anything below 0x20 but tab, and DEL). Throws HttpError naming the header, or
// saying "the URL"; the value itself is never shown.
void check_request(const Request& request);

// "GET https://host/path": the method and the URL without its query (which may hold a signature),
// for messages. Only for a request that passed check_request.
std::string describe(const Request& request);

// Everything a request must pass before it is sent: check_request, then https only (throws
// HttpError "<describe>: refusing a URL that is not https"). Returns describe(request).
std::string check_before_sending(const Request& request);

// Whether the request carries a Range header of its own (name in any case).
bool asks_for_range(const Request& request);

}  // namespace brenvik::net

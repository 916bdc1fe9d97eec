#pragma once

#include "net/request.h"

#include <optional>
#include <string>

namespace brenvik::drs {

// What the server calls a version of an object: its ETag (W/"..." when weak), else its
// Last-Modified date; empty if unknown.

// The If-Range header that asks for a range of that version only; none for an unknown version,
// and none for a weak ETag: an If-Range is compared strongly, so a weak one never matches and
// every range would come whole.
std::optional<net::Header> if_range(const std::string& validator);

// Whether a reply's validator says that it is another version than the one a file was begun
// with, if that is known: unequal by the weak comparison (a "W/" set aside), which is all a weak
// ETag allows, and exact for a strong one; a reply without a validator confirms no version.
bool contradicts(const std::string& seen, const std::string& begun_with);

}  // namespace brenvik::drs

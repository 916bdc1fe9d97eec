#pragma once

#include <optional>
#include <string>

namespace brenvik::config {

// The checks on the keys that name DRS servers, apart from the YAML that holds them.

// What is wrong with the drs/prefixes entry `prefix`: `url` (empty when nothing is). A prefix is
// letters, digits, ".", "_" and "-"; its URL is https, fit for the wire (no space or control
// character) and holds "{id}" exactly once, where the accession goes.
std::string prefix_problem(const std::string& prefix, const std::string& url);

// A drs/token-origins entry, "https://host[:port]" with at most a "/" after it, as net::origin_of
// writes origins; absent for anything else (a path, user-info, a query, another scheme).
std::optional<std::string> origin_text(const std::string& text);

// `text` with its control characters shown as "?", for a message.
std::string shown(std::string text);

std::string lower_case(std::string text);

}  // namespace brenvik::config

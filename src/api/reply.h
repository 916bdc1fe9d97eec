#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace brenvik::api {

// Replies nest far less than this; deeper is a hostile reply. Copying or destroying a tree
// recurses once per level, so depth is refused before a tree is built.
constexpr std::size_t max_reply_depth = 256;

enum class ReplyProblem { none, not_json, too_deep };

struct ParsedReply {
    nlohmann::json json;  // null unless problem is none
    ReplyProblem problem = ReplyProblem::none;
};

// Parses a service reply. Never throws for bad input: the problem says what was wrong.
ParsedReply parse_reply(std::string_view body);

// "is not JSON" or "nests deeper than 256 levels", for "<url>: the reply <...>".
std::string describe(ReplyProblem problem);

// Whether a reply's value may go into a header, a URL or an argument vector as it is: no control
// character and no space, so it can't add a header line or split an argument.
bool fits_on_the_wire(std::string_view value);

}  // namespace brenvik::api

/*
 * Parses service replies in two passes. The first pass is a SAX pass with DepthProbe, which builds
 * nothing and stops at the first level beyond `max_reply_depth` or at a syntax error. Only if that
 * pass succeeds is the DOM parse done, so a hostile depth is never turned into a tree. Also checks
 * whether a value's bytes may go onto the wire.
 */
#include "api/reply.h"

#include <algorithm>

namespace brenvik::api {

namespace {

using json = nlohmann::json;

// A first pass that only counts nesting: it stops at the first level too deep, holding nothing.
class DepthProbe : public nlohmann::json_sax<json> {
public:
    // Set in `enter`; after a failed SAX pass, `parse_reply` reads it to tell a depth refusal from
    // a syntax error.
    bool too_deep = false;

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return enter(); }
    bool key(string_t&) override { return true; }
    bool end_object() override { return leave(); }
    bool start_array(std::size_t) override { return enter(); }
    bool end_array() override { return leave(); }
    // Returning false stops the pass, and `too_deep` stays false, so a syntax error is reported as
    // `not_json`.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    bool enter() {
        // With a bound of 256, the 256th opening is accepted; the 257th sets the flag and aborts
        // the parse at once, even inside 8,000,000 unclosed brackets.
        too_deep = ++depth_ > max_reply_depth;
        return !too_deep;
    }
    bool leave() {
        --depth_;
        return true;
    }
    std::size_t depth_ = 0;
};

}  // namespace

ParsedReply parse_reply(std::string_view body) {
    DepthProbe probe;
    // The fourth argument turns strict mode off, so this pass accepts trailing input such as "[1]
    // trailing"; the second parse is what refuses it.
    if (!json::sax_parse(body, &probe, json::input_format_t::json, false)) {
        return {nullptr, probe.too_deep ? ReplyProblem::too_deep : ReplyProblem::not_json};
    }
    // With exceptions off, bad input gives a discarded value instead of throwing.
    json parsed = json::parse(body, nullptr, false);
    if (parsed.is_discarded()) return {nullptr, ReplyProblem::not_json};
    return {std::move(parsed), ReplyProblem::none};
}

std::string describe(ReplyProblem problem) {
    switch (problem) {
    case ReplyProblem::none: return "is JSON";
    case ReplyProblem::not_json: return "is not JSON";
    case ReplyProblem::too_deep: return "nests deeper than " + std::to_string(max_reply_depth) + " levels";
    }
    // Covers a value outside the enumerators.
    return "is not JSON";
}

bool fits_on_the_wire(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes 0x00–0x20 cover NUL, every C0 control and space, and 0x7f is DEL; bytes of 0x80
        // and above pass, so UTF-8 text fits.
        return byte <= 0x20 || byte == 0x7f;
    });
}

}  // namespace brenvik::api

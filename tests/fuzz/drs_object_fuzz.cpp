// Any bytes as a DRS object reply: a record, a DrsError or a refused reply, nothing else. Each
// input is also tried nested inside "checksums" as deep as its first byte says (up to 255,000
// levels), since deep nesting is what once overflowed the stack.
#include "api/reply.h"
#include "drs/drs_object.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

void read_reply(std::string_view body) {
    const brenvik::api::ParsedReply reply = brenvik::api::parse_reply(body);
    if (reply.problem != brenvik::api::ReplyProblem::none) return;
    try {
        const brenvik::drs::DrsObject object(reply.json);
        (void)object.get_access_id_by_type("https");
    } catch (const brenvik::drs::DrsError&) {}
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    read_reply(body);
    if (size == 0) return 0;
    const std::size_t depth = std::size_t{data[0]} * 1000;
    std::string nested = R"({"id":"x","checksums":)" + std::string(depth, '[');
    nested.append(body.substr(1));
    nested.append(depth, ']');
    nested += "}";
    read_reply(nested);
    return 0;
}

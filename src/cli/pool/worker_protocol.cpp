/*
 * Turns pool messages into bytes and back. A frame is one kind byte, then the row and the text
 * length as 4-byte host-order integers, then the text. A batch is three such integers. `take`
 * reads one whole frame out of a growing buffer.
 */
#include "cli/pool/worker_protocol.h"

#include <cstring>

namespace brenvik::cli::protocol {

namespace {

// Kind, row, length: a frame whose text is "12" takes 11 bytes.
constexpr std::size_t header_size = 1 + 4 + 4;

void put_u32(std::string& out, std::uint32_t value) {
    char bytes[4];
    std::memcpy(bytes, &value, 4);
    out.append(bytes, 4);
}

std::uint32_t get_u32(const char* bytes) {
    std::uint32_t value;
    std::memcpy(&value, bytes, 4);
    return value;
}

}  // namespace

std::string encode(const Frame& frame) {
    std::string out;
    out.reserve(header_size + frame.text.size());
    out.push_back(static_cast<char>(frame.kind));
    put_u32(out, frame.row);
    put_u32(out, static_cast<std::uint32_t>(frame.text.size()));
    out.append(frame.text);
    return out;
}

std::optional<Frame> take(std::string_view buffer, std::size_t& offset) {
    const std::string_view rest = buffer.substr(offset);
    if (rest.size() < header_size) return std::nullopt;
    // The length field sits after the kind byte and the row.
    const std::uint32_t length = get_u32(rest.data() + 5);
    // A partial frame leaves `offset` unmoved, so the caller can retry once more bytes arrive.
    if (rest.size() < header_size + length) return std::nullopt;
    Frame frame{static_cast<Kind>(rest[0]), get_u32(rest.data() + 1), std::string(rest.substr(header_size, length))};
    offset += header_size + length;
    return frame;
}

std::string encode(const Batch& batch) {
    std::string out;
    put_u32(out, batch.first);
    put_u32(out, batch.count);
    put_u32(out, batch.spent);
    return out;
}

// The caller supplies at least batch_size_bytes (12) bytes.
Batch decode_batch(const char* bytes) { return Batch{get_u32(bytes), get_u32(bytes + 4), get_u32(bytes + 8)}; }

}  // namespace brenvik::cli::protocol

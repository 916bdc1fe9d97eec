#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brenvik::cli::protocol {

// What a worker tells the main process, one frame at a time over its own pipe.
enum class Kind : std::uint8_t {
    started = 1,     // row began
    ended = 2,       // row ended, well or not; text = encode(RowOutcome), sent after the row's last byte count
    batch_done = 3,  // ready for the next batch
    out = 4,         // a console message for standard output; text = the message
    err = 5,         // a console message for standard error
    bytes = 6,       // body bytes received since the last such frame; text = the decimal count
    attempt = 7,     // the row began another attempt; text = its number, decimal (2 for the first retry)
    preparing = 8,   // the row waits (text "1") or no longer waits ("0") for a file being prepared
    event = 9,       // an event for the run's log, of the row or (row = no_row) of the run; text = log::Event::wire()
};

constexpr std::uint32_t no_row = 0xFFFFFFFF;

struct Frame {
    Kind kind;
    std::uint32_t row = 0;
    std::string text;
};

std::string encode(const Frame& frame);

// The whole frame at `offset` in `buffer`, moving `offset` past it; nothing if it is not all there
// yet. The caller drops the frames taken from its buffer once, not one by one.
std::optional<Frame> take(std::string_view buffer, std::size_t& offset);

// What the main process tells a worker: run rows [first, first + count), of which the first has
// had `spent` attempts already (on workers that died under it).
struct Batch {
    std::uint32_t first = 0;
    std::uint32_t count = 0;
    std::uint32_t spent = 0;
};

std::string encode(const Batch& batch);
constexpr std::size_t batch_size_bytes = 12;
Batch decode_batch(const char* bytes);

}  // namespace brenvik::cli::protocol

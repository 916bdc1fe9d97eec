/*
 * Builds JSON-lines log events. Each Event keeps its time as RFC 3339 text, its name, and a string
 * of members each led by a comma, which add and raw append to. line() writes time and event first,
 * then the members; object() drops the leading comma; wire() and from_wire carry the three parts
 * separated by tabs. json_string turns any bytes into a JSON string: valid UTF-8 passes through,
 * controls are escaped, and each invalid byte becomes U+FFFD.
 */
#include "cli/log/event.h"

#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace brenvik::cli::log {

namespace {

// The length of the valid UTF-8 sequence at the start of `text`, or 0: no overlong forms, no
// surrogates, nothing above U+10FFFF.
std::size_t utf8_length(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    // Callers pass non-empty text; the first byte is read unchecked.
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    // Some leads narrow the second byte's range: E0 needs A0 or more (no overlong three-byte
    // form), ED stops at 9F (no surrogates), F0 needs 90 or more (no overlong four-byte form), F4
    // stops at 8F (nothing above U+10FFFF).
    unsigned char low = 0x80;
    unsigned char high = 0xBF;  // the bounds of the second byte
    if (lead < 0x80) return 1;
    // C0 and C1 would only start overlong two-byte forms, so, like 80 to BF and F5 and above, they
    // are never valid leads.
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid.
    if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    }
    return length;
}

void escape_into(std::string& out, unsigned char c) {
    switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: break;
    }
    if (c < 0x20 || c == 0x7F) {
        char code[8];
        std::snprintf(code, sizeof code, "\\u%04x", c);
        out += code;
        return;
    }
    out += static_cast<char>(c);
}

}  // namespace

std::string json_string(std::string_view text) {
    std::string out = "\"";
    out.reserve(text.size() + 2);
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = utf8_length(text.substr(i));
        if (length == 0) {
            // Each invalid byte is replaced on its own and scanning resumes at the next byte, so
            // ASCII after a bad lead byte survives.
            out += "\\ufffd";
            ++i;
        } else if (length == 1) {
            // Only single bytes can need escaping; multi-byte sequences hold no quote, backslash
            // or control and go as they are.
            escape_into(out, static_cast<unsigned char>(text[i++]));
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    return out += "\"";
}

std::string rfc3339(std::chrono::system_clock::time_point at) {
    const auto since = at.time_since_epoch();
    // floor rounds toward minus infinity, so for times before the epoch the milliseconds still
    // fall in 0 to 999.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since - seconds).count();
    const std::time_t whole = static_cast<std::time_t>(seconds.count());
    std::tm parts{};
    ::gmtime_r(&whole, &parts);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, static_cast<int>(millis));
    return text;
}

Event::Event(std::string_view name, std::chrono::system_clock::time_point at) : time_(rfc3339(at)), name_(name) {}

Event& Event::add(std::string_view key, std::string_view text) { return raw(key, json_string(text)); }

Event& Event::add(std::string_view key, double number) {
    char text[40];
    // Numbers always carry three decimals, e.g. 1.5 gives 1.500.
    std::snprintf(text, sizeof text, "%.3f", number);
    return raw(key, text);
}

Event& Event::raw(std::string_view key, std::string_view json) {
    // Only the key is escaped; the value goes in as given, so a caller of raw must pass valid
    // JSON.
    members_.append(",").append(json_string(key)).append(":").append(json);
    return *this;
}

Event& Event::put_first(const Event& members) {
    // The other event's members, each led by a comma, go before this one's; its time and name are
    // not taken.
    members_.insert(0, members.members_);
    return *this;
}

std::string Event::line() const {
    // When members_ is not empty it begins with a comma, so it follows the event pair directly.
    return "{\"time\":" + json_string(time_) + ",\"event\":" + json_string(name_) + members_ + "}\n";
}

// substr(1) drops the first member's leading comma.
std::string Event::object() const { return members_.empty() ? "{}" : "{" + members_.substr(1) + "}"; }

// Time and name hold no tab; the members go as they are.
std::string Event::wire() const { return time_ + "\t" + name_ + "\t" + members_; }

Event Event::from_wire(std::string_view text) {
    const auto first = text.find('\t');
    const auto second = first == std::string_view::npos ? first : text.find('\t', first + 1);
    // At least two tabs are needed; tabs after the second stay inside the members, which are taken
    // whole.
    if (second == std::string_view::npos) throw std::invalid_argument("not an event: no time and name");
    Event event;
    event.time_ = text.substr(0, first);
    event.name_ = text.substr(first + 1, second - first - 1);
    event.members_ = text.substr(second + 1);
    return event;
}

}  // namespace brenvik::cli::log

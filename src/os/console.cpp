/*
 * Sends each message to the installed sink or, by default, as one write of its escaped text plus a
 * line end on fd 1 or 2. printable and one_line share append_printable, and differ only in whether
 * "\n" and "\r\n" pass through unescaped. cut shortens long values at a UTF-8 character boundary.
 * The sink is one function-local static, so set_sink changes where every later out and err call
 * goes.
 */
#include "os/console.h"

#include "os/file_io.h"

#include <string>
#include <unistd.h>

namespace brenvik::os::console {

namespace {

// Starts as an empty std::function, which send reads as no sink set, so output falls back to
// write_direct.
Sink& sink() {
    static Sink current;
    return current;
}

void append_escaped(std::string& text, unsigned char byte) {
    static constexpr char digits[] = "0123456789abcdef";
    text += "\\x";
    // The high nibble comes first: byte 0x1b gives the text "\x1b".
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 0xf]);
}

bool is_c0_or_del(unsigned char byte) { return byte < 0x20 || byte == 0x7f; }

// U+0080 to U+009F in UTF-8: 0xc2 followed by 0x80-0x9f.
bool is_c1_at(std::string_view text, std::size_t i) {
    // The mask keeps second bytes 0x80-0x9f and rejects 0xa0 and above; a lone 0xc2 at the end
    // fails the bounds check and is copied as is.
    return static_cast<unsigned char>(text[i]) == 0xc2 && i + 1 < text.size() &&
           (static_cast<unsigned char>(text[i + 1]) & 0xe0) == 0x80;
}

void append_printable(std::string& text, std::string_view message, bool keep_line_feeds) {
    for (std::size_t i = 0; i < message.size(); ++i) {
        const auto byte = static_cast<unsigned char>(message[i]);
        // A '\r' counts as a line end only before '\n', so a bare or trailing '\r' is escaped;
        // without keep_line_feeds, line ends fall to the C0 branch and "\r\n" becomes "\x0d\x0a".
        const bool line_end = byte == '\n' || (byte == '\r' && i + 1 < message.size() && message[i + 1] == '\n');
        if (byte == '\t' || (line_end && keep_line_feeds)) {
            text.push_back(message[i]);
        } else if (is_c0_or_del(byte)) {
            append_escaped(text, byte);
        } else if (is_c1_at(message, i)) {
            append_escaped(text, byte);
            // The ++i consumes the second byte here, so the loop does not visit it again.
            append_escaped(text, static_cast<unsigned char>(message[++i]));
        } else {
            text.push_back(message[i]);
        }
    }
}

void send(Stream stream, std::string_view message) {
    if (sink())
        sink()(stream, message);
    else
        write_direct(stream, message);
}

}  // namespace

void out(std::string_view message) { send(Stream::out, message); }
void err(std::string_view message) { send(Stream::err, message); }
void set_sink(Sink s) { sink() = std::move(s); }

void write_direct(Stream stream, std::string_view message) {
    std::string text = printable(message);
    text.push_back('\n');
    // A console that went away (a closed pipe) is no reason to stop a download.
    (void)os::write_all(stream == Stream::out ? STDOUT_FILENO : STDERR_FILENO, text);
}

std::string one_line(std::string_view text) {
    std::string shown;
    shown.reserve(text.size());
    append_printable(shown, text, false);
    return shown;
}

std::string cut(std::string_view value, std::size_t limit) {
    if (value.size() <= limit) return std::string(value);
    std::size_t end = limit;
    // Back off continuation bytes, so no character is shown half.
    while (end > 0 && (static_cast<unsigned char>(value[end]) & 0xc0) == 0x80) --end;
    return std::string(value.substr(0, end)) + "... (" + std::to_string(value.size()) + " bytes)";
}

std::string printable(std::string_view message) {
    std::string shown;
    shown.reserve(message.size());
    append_printable(shown, message, true);
    return shown;
}

}  // namespace brenvik::os::console

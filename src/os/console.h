#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace brenvik::os::console {

enum class Stream { out, err };

// The program's only way to the console. Each call hands over one whole message (a line end is
// added), so lines of concurrent rows never mix and nothing waits in a stdio buffer that a fork
// could duplicate.
void out(std::string_view message);
void err(std::string_view message);

// Where messages go. By default each is one write(2) on fd 1 or 2; a worker process routes them
// to the main process instead, which keeps the console (and the progress line) to itself.
using Sink = std::function<void(Stream, std::string_view)>;
void set_sink(Sink sink);

// One write(2) of the message and its line end, whatever the sink. Control characters other than
// tab and the line ends "\n" and "\r\n" (C0, DEL, and C1 written in UTF-8) are shown as "\xNN":
// names, paths and replies come from outside, and must not drive the terminal.
void write_direct(Stream stream, std::string_view message);

// `text` made fit for one line of output: line ends shown as "\x0a" and "\x0d" too. For outside text placed in
// a line that others read line by line (a report, a failure line).
std::string one_line(std::string_view text);

// An outside value (a cell, a name, a URL) as a message quotes it: whole up to `limit` bytes;
// longer, its first bytes (cut at a UTF-8 character boundary) and "... (<N> bytes)", so a huge
// value can't flood the terminal or hide the rest of the message.
constexpr std::size_t shown_limit = 200;
std::string cut(std::string_view value, std::size_t limit = shown_limit);

// `message` as write_direct shows it, without the line end.
std::string printable(std::string_view message);

}  // namespace brenvik::os::console

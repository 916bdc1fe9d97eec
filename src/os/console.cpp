#include "os/console.h"

#include "os/fd.h"

#include <string>
#include <unistd.h>

namespace brenvik::console {

namespace {

Sink& sink() {
    static Sink current;
    return current;
}

void send(Stream stream, std::string_view message) {
    if (sink()) sink()(stream, message);
    else write_direct(stream, message);
}

}  // namespace

void out(std::string_view message) { send(Stream::out, message); }
void err(std::string_view message) { send(Stream::err, message); }
void set_sink(Sink s) { sink() = std::move(s); }

void write_direct(Stream stream, std::string_view message) {
    std::string text;
    text.reserve(message.size() + 1);
    text.append(message);
    text.push_back('\n');
    // A console that went away (a closed pipe) is no reason to stop a download.
    (void)os::write_all(stream == Stream::out ? STDOUT_FILENO : STDERR_FILENO, text);
}

}  // namespace brenvik::console

#include "cli/password_source.h"

#include "cli/usage_error.h"
#include "os/console.h"
#include "os/secret_prompt.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace brenvik::cli {

namespace {

[[noreturn]] void refuse(const std::string& why) {
    throw UsageError("argument --password: not given, and " + why, password_hint());
}

}  // namespace

PasswordPlaces take_password_places() {
    PasswordPlaces places;
    places.terminal = ::isatty(STDIN_FILENO) == 1;
    if (char* value = std::getenv(password_variable)) {
        places.variable = value;
        // The text stays in the process's memory otherwise, and a forked worker's copy of it is
        // what /proc/<pid>/environ shows.
        std::memset(value, '*', std::strlen(value));
        ::unsetenv(password_variable);
    }
    return places;
}

std::string pick_password(const Options& options, const PasswordPlaces& places, const AskSecret& ask) {
    if (options.password) return *options.password;
    if (places.variable) {
        if (places.variable->empty()) refuse(std::string(password_variable) + " is empty");
        return *places.variable;
    }
    if (!places.terminal) throw UsageError("the following arguments are required: --password", password_hint());
    // The user name comes from outside: shown, not obeyed, on the terminal.
    std::optional<std::string> answer;
    try {
        answer = ask("Password for " + os::console::printable(options.user_name) + ": ");
    } catch (const os::TerminalError& e) {
        refuse(std::string("the terminal can't be asked: ") + e.what());
    }
    if (!answer) refuse("the input ended before a password was typed");
    return *answer;
}

}  // namespace brenvik::cli

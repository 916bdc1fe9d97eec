#pragma once

#include "cli/options.h"

#include <functional>
#include <optional>
#include <string>

namespace brenvik::cli {

inline constexpr const char* password_variable = "BRENVIK_PASSWORD";

// Where a password may come from when --password is not given.
struct PasswordPlaces {
    std::optional<std::string> variable;  // BRENVIK_PASSWORD, when set (even empty)
    bool terminal = false;                // standard input is a terminal: the user can be asked

    PasswordElsewhere elsewhere() const {
        return variable || terminal ? PasswordElsewhere::yes : PasswordElsewhere::no;
    }
};

// Reads BRENVIK_PASSWORD and then takes it out of the process's environment (its text overwritten
// too), so no worker and no transfer tool started later carries it, whether it is used or not.
PasswordPlaces take_password_places();

// Asks for a secret with the prompt given; nothing at end of input. os::read_secret in the program.
using AskSecret = std::function<std::optional<std::string>(const std::string& prompt)>;

// The run's password: --password when given, else BRENVIK_PASSWORD when set, else the answer to
// "Password for <user name>: " from `ask`. Throws UsageError naming --password, with
// password_hint(), for an empty BRENVIK_PASSWORD, an answer ended by end of input, a terminal that
// can't be used (os::TerminalError from `ask`) or no place at all. os::Interrupted from `ask`
// passes through.
std::string pick_password(const Options& options, const PasswordPlaces& places, const AskSecret& ask);

}  // namespace brenvik::cli

#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace brenvik::cli {

// A command-line error. The message is the problem alone, e.g. "the following arguments are
// required: --password"; the caller prints usage_line() and "brenvik-cli: error: <message>", then
// "brenvik-cli: hint: <hint>" when there is a hint.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    UsageError(const std::string& message, std::string hint) : std::runtime_error(message), hint_(std::move(hint)) {}

    const std::string& hint() const { return hint_; }

private:
    std::string hint_;
};

}  // namespace brenvik::cli

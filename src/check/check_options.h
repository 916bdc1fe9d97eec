#pragma once

#include <optional>
#include <string>
#include <vector>

namespace brenvik::check {

// The check's command line, as text.
struct CheckOptions {
    std::string manifest, download_type;
    std::optional<std::string> failed_manifest;
    std::vector<std::string> results;  // in the order given: --results and plain arguments alike
};

enum class CheckAction { check, help, version };

struct CheckCommand {
    CheckAction action = CheckAction::check;
    CheckOptions options;
};

// Parses argv[1..argc) as brenvik-cli parses its own: long options by any unambiguous prefix, a
// value as "--opt=value" or the next argument, -h/--help (then --version) winning over every error.
// --results may be repeated, and every argument that is no option is a results file too.
// Throws cli::UsageError for the first of: an ambiguous prefix or a missing value; missing required
// options (all named; --results when no results file is given at all); unknown options; a
// --download_type other than "drs" or "aspera".
CheckCommand parse_check_command_line(int argc, char** argv);

// "usage: brenvik-cli-check [-h] ...", wrapped to 80 columns, no final line end.
std::string check_usage_line();

// The usage, the description and the options; no final line end.
std::string check_help_text();

// "brenvik-cli-check <version>".
std::string check_version_text();

}  // namespace brenvik::check

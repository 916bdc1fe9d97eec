#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenvik::cli {

// The command line's values, as text.
struct Options {
    std::string user_name, manifest, output_directory, download_type;
    std::optional<std::string> password;     // absent when not given (cli/password_source.h)
    std::optional<std::string> processes;    // absent when not given; turned into a number later
    std::optional<std::string> retries;      // the same
    std::optional<std::string> connections;  // the same
    bool checksum_check = false;
    bool verify_size = false;
    bool skip_existing = false;
    std::optional<std::string> results, failed_manifest, shard;
    std::optional<std::string> limit_rate;  // absent when not given; turned into a number later
    std::optional<std::string> log;  // --log: the event log's path
};

enum class Action { run, help, version };

struct CommandLine {
    Action action = Action::run;
    Options options;
};

// Whether the password can come from somewhere else than --password (BRENVIK_PASSWORD, a prompt).
enum class PasswordElsewhere { no, yes };

// Parses argv[1..argc) with getopt_long: long options may be shortened to any unambiguous prefix,
// a value may follow as "--opt=value" or as the next argument, and the last of a repeated option
// wins. -h/--help, and after it --version, wins over every error. Otherwise throws UsageError for
// the first of: an ambiguous prefix, a missing value or a value given to --checksum (the first
// one met); missing required options (all named; --password only when `password` says it can't
// come from elsewhere, and then with a hint naming BRENVIK_PASSWORD); unknown options and stray
// arguments (all named); a --download_type other than "drs" or "aspera". Does not change argv.
CommandLine parse_command_line(int argc, char** argv, PasswordElsewhere password = PasswordElsewhere::no);

// The value `text` of the numeric option `name` ("retries"), read by the kind of number its row of
// the option table gives. The parser keeps the value as text (--help wins over a bad one): this
// is the check, when the run reads it. Throws UsageError "argument --<name>: '<text>' is not
// <its kind's words()>"; std::invalid_argument for a name without a number.
long option_number(std::string_view name, const std::string& text);

// The value `text` of --limit_rate in bytes a second, as config::read_rate reads it. Throws
// UsageError "argument --limit_rate: '<text>' is not a rate: <config::rate_words>".
long option_rate(const std::string& text);

// The hint of every error about a missing password.
std::string password_hint();

// "usage: brenvik-cli [-h] --user_name USER_NAME ...", wrapped to 80 columns, no final line end.
std::string usage_line();

// The usage, the description and the table of options with their help texts; no final line end.
std::string help_text();

// "brenvik-cli <version>", then a line with the versions of libcurl and OpenSSL the program runs
// with, e.g. "libcurl/7.88.1 OpenSSL/3.0.11".
std::string version_text();

// Overwrites the characters of the --password value in argv (in whatever form or abbreviation it
// was given) so the password does not show in the process list. Other arguments stay as they are.
void hide_password(int argc, char** argv);

// The command line copied out of the process's own argument vector, whose password is then hidden
// (hide_password): the copy is what the program parses, the original what the process list shows.
class ArgumentCopy {
public:
    ArgumentCopy(int argc, char** argv);
    ArgumentCopy(const ArgumentCopy&) = delete;
    ArgumentCopy& operator=(const ArgumentCopy&) = delete;

    int argc() const { return static_cast<int>(strings_.size()); }
    char** argv() { return pointers_.data(); }  // argv()[argc()] is null

private:
    std::vector<std::string> strings_;
    std::vector<char*> pointers_;
};

}  // namespace brenvik::cli

/*
 * Declares the one table of command-line options that both the parser and the help text walk. Each
 * row names a long option, an optional short letter, whether it takes a value and whether it is
 * required, its help text, and a store function that writes the value into a CommandLine. The
 * parser gives row i the getopt_long code 256 + i and uses that index to find the row again and to
 * mark it seen. Row order is the order of the help text, of the usage line and of the list of
 * missing required options.
 */
#pragma once

// The option table, shared by the parser (options.cpp) and the help text (help_text.cpp).

#include "cli/options.h"
#include "cli/pool/pool_size.h"
#include "config/number.h"

#include <cstddef>
#include <iterator>
#include <string>

namespace brenvik::cli {

// Whether the option takes a value: the parser maps value to required_argument and nothing to
// no_argument.
enum class Takes { value, nothing };
// unless_elsewhere: required unless the password can come from elsewhere (the parser is told).
enum class Need { required, optional, unless_elsewhere };
// A hidden row is one whose values hide_password overwrites with asterisks in argv.
enum class Shown { as_is, hidden };  // hidden: the value is overwritten in argv once read

// One row of the table; numeric rows also carry their kind of number and the default shown in
// their help.
struct OptionSpec {
    // The long name without dashes. Any unambiguous prefix typed on the command line matches it,
    // so a new name that starts like an existing one can make a short prefix ambiguous, as "--p"
    // already is between password and processes.
    const char* name;
    // This is 0 when the option has no short form; only help has one, 'h'. getopt_long returns a
    // letter only if it is also listed in short_options in options.cpp.
    char short_name;
    Takes takes;
    Need need;
    const char* help;
    // Called once for each occurrence of the option, so the last value of a repeated option wins.
    // The stores of options that take nothing ignore their value.
    void (*store)(CommandLine&, const char* value);
    Shown shown = Shown::as_is;
    // Only rows with a number can be read by option_number, which throws std::invalid_argument for
    // any other name.
    const config::Whole* number = nullptr;  // a numeric option's kind: what option_number() reads
    // With a number: the default, said after its bounds at the end of the help text:
    // "(0 to 100; default http/retries, else 0)".
    const char* default_help = nullptr;
};

// The one table behind both the parser and the help text, in the help text's order.
inline constexpr OptionSpec option_table[] = {
    {"help", 'h', Takes::nothing, Need::optional, "show this help message and exit",
     [](CommandLine& line, const char*) { line.action = Action::help; }},
    {"user_name", 0, Takes::value, Need::required, "Specify the Brenvik User Name",
     [](CommandLine& line, const char* v) { line.options.user_name = v; }},
    {"password", 0, Takes::value, Need::unless_elsewhere, "Specify the Brenvik User Password",
     [](CommandLine& line, const char* v) { line.options.password = v; }, Shown::hidden},
    {"manifest", 0, Takes::value, Need::required, "Specify the file to download",
     [](CommandLine& line, const char* v) { line.options.manifest = v; }},
    {"output_directory", 0, Takes::value, Need::required, "Specify the output directory",
     [](CommandLine& line, const char* v) { line.options.output_directory = v; }},
    {"download_type", 0, Takes::value, Need::required, "Specify the download type: drs or aspera",
     [](CommandLine& line, const char* v) { line.options.download_type = v; }},
    {"processes", 0, Takes::value, Need::optional, "Specify the number of processes to use for multiprocessing",
     [](CommandLine& line, const char* v) { line.options.processes = v; }, Shown::as_is, &process_count},
    {"checksum", 0, Takes::nothing, Need::optional, "Flag to include checksum validation",
     [](CommandLine& line, const char*) { line.options.checksum_check = true; }},
    {"verify_size", 0, Takes::nothing, Need::optional,
     "Fail a DRS file whose body does not have exactly the size its DRS record gives",
     [](CommandLine& line, const char*) { line.options.verify_size = true; }},
    {"retries", 0, Takes::value, Need::optional,
     "Further attempts after a transient failure, each resuming where the last stopped",
     [](CommandLine& line, const char* v) { line.options.retries = v; }, Shown::as_is, &config::retry_count,
     "http/retries, else 0"},
    {"connections", 0, Takes::value, Need::optional,
     "Fetch a DRS file of at least http/segment-min-size bytes (default 64 MiB) over up to this many "
     "connections at once, in byte ranges",
     [](CommandLine& line, const char* v) { line.options.connections = v; }, Shown::as_is, &config::connection_count,
     "http/connections, else 1"},
    {"skip_existing", 0, Takes::nothing, Need::optional,
     "Do not fetch a file that is already complete: a DRS file of the record's size (and, with --checksum, "
     "the manifest's MD5); an Aspera file only with --checksum",
     [](CommandLine& line, const char*) { line.options.skip_existing = true; }},
    {"results", 0, Takes::value, Need::optional,
     "Write one tab-separated line per file (status, identifier, file_name, path, bytes, md5, attempts, "
     "seconds, error, position) to this file as files end",
     [](CommandLine& line, const char* v) { line.options.results = v; }},
    {"failed_manifest", 0, Takes::value, Need::optional,
     "At the end, write a manifest of the files left to do (failed, mismatched, interrupted, not started)",
     [](CommandLine& line, const char* v) { line.options.failed_manifest = v; }},
    {"shard", 0, Takes::value, Need::optional,
     "Take only the rows K, K+N, K+2N, ... of the manifest (K/N, 1 <= K <= N); auto: K and N of this task "
     "of a Slurm or SGE array job",
     [](CommandLine& line, const char* v) { line.options.shard = v; }},
    {"limit_rate", 0, Takes::value, Need::optional,
     "Keep the whole run's downloads, all processes and connections together, at or below this many bytes a "
     "second, with k, M or G for KiB, MiB or GiB; default http/limit-rate, else no limit",
     [](CommandLine& line, const char* v) { line.options.limit_rate = v; }},
    {"log", 0, Takes::value, Need::optional,
     "Append one JSON object per line to this file as the run goes: its start, each file's start, retries, "
     "new URLs and logins, each file's end, the run's end",
     [](CommandLine& line, const char* v) { line.options.log = v; }},
    {"version", 0, Takes::nothing, Need::optional, "show the program's version and exit",
     [](CommandLine& line, const char*) {
         // Keeps a help action that is already set, so --help before --version still gives help.
         // Help's own store sets help unconditionally, so help also wins when it comes after
         // --version.
         if (line.action != Action::help) line.action = Action::version;
     }},
};
// Sizes the parser's seen array and its getopt_long table, which has one extra zeroed entry to end
// it.
inline constexpr std::size_t option_count = std::size(option_table);

// The option's name as written in error messages and lists, for example "--retries".
inline std::string long_name(const OptionSpec& entry) { return std::string("--") + entry.name; }

}  // namespace brenvik::cli

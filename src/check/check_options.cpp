/*
 * Parses the check program's command line with getopt_long and builds its help, usage and version
 * text. The scan loop hands each code getopt_long returns to note, which fills a Scan. The Scan
 * keeps the options, which required ones were seen, the first error and any unknown options.
 * Nothing is thrown during the scan, so a help or version request anywhere still wins. Only
 * afterwards are errors raised, in a fixed order. getopt_long's global state (optind, optarg,
 * optopt, opterr) is shared by every step and reset at the start of each parse.
 */
#include "check/check_options.h"

#include "cli/rows/download_type.h"
#include "cli/usage_error.h"

#include <array>
#include <getopt.h>
#include <string_view>

namespace brenvik::check {

namespace {

using cli::UsageError;

constexpr std::string_view program_name = "brenvik-cli-check";

// Codes start at 256 so none can equal a character getopt_long returns for itself ('h', ':', '?',
// 1). The test optopt >= manifest relies on that.
enum Code : int { manifest = 256, download_type, failed_manifest, results, help, version };

struct OptionRow {
    const char* name;
    int has_arg;
    Code code;
};

// The table order is the order ambiguous candidates are listed in.
constexpr std::array<OptionRow, 6> option_rows{{{"manifest", required_argument, manifest},
                                     {"download_type", required_argument, download_type},
                                     {"failed_manifest", required_argument, failed_manifest},
                                     {"results", required_argument, results},
                                     {"help", no_argument, help},
                                     {"version", no_argument, version}}};

// Builds getopt_long's option array once. The extra zeroed entry ends the array, and a null flag
// makes getopt_long return each row's code.
const option* long_options() {
    static const auto table = [] {
        std::array<option, option_rows.size() + 1> result{};
        for (std::size_t i = 0; i < option_rows.size(); ++i)
            result[i] = {option_rows[i].name, option_rows[i].has_arg, nullptr, option_rows[i].code};
        return result;
    }();
    return table.data();
}

// Turns a code back into "--name" for messages. Any code not in the table, such as 'h', gives
// "-h".
std::string name_of(int code) {
    for (const OptionRow& row : option_rows)
        if (row.code == code) return std::string("--") + row.name;
    return "-h";
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
    std::string text;
    for (const std::string& item : items) text += (text.empty() ? "" : std::string(separator)) + item;
    return text;
}

// Collects everything the scan finds, because throwing at the first error would let it win over a
// later -h.
struct Scan {
    CheckCommand command;
    bool manifest_seen = false, download_type_seen = false;
    std::string first_error;
    std::vector<std::string> unrecognized;
};

// Only the first error is kept; later ones are dropped.
void set_error(Scan& scan, std::string message) {
    if (scan.first_error.empty()) scan.first_error = std::move(message);
}

// getopt_long says '?' for an unknown and an ambiguous long option alike.
void note_bad_long_option(Scan& scan, std::string_view element) {
    // "--retries=3" gives "--retries" and the prefix "retries". Every table name starting with
    // that prefix is a candidate, and none means an unknown option.
    const std::string given(element.substr(0, element.find('=')));
    const std::string_view prefix = std::string_view(given).substr(2);
    std::vector<std::string> candidates;
    for (const OptionRow& row : option_rows)
        if (std::string_view(row.name).starts_with(prefix)) candidates.push_back(std::string("--") + row.name);
    if (candidates.size() > 1)
        set_error(scan, "ambiguous option: " + given + " could match " + join(candidates, ", "));
    else
        scan.unrecognized.push_back(given);
}

void note(Scan& scan, int code, char** argv) {
    CheckOptions& options = scan.command.options;
    switch (code) {
    // The leading '-' in the option string makes getopt_long return each plain argument in place
    // as code 1. It then goes to the results like --results does, keeping the order.
    case 1: options.results.emplace_back(optarg); break;
    case manifest:
        options.manifest = optarg;
        scan.manifest_seen = true;
        break;
    case download_type:
        options.download_type = optarg;
        scan.download_type_seen = true;
        break;
    case failed_manifest: options.failed_manifest = optarg; break;
    case results: options.results.emplace_back(optarg); break;
    case help:
    case 'h': scan.command.action = CheckAction::help; break;
    case version:
        // --version never replaces help, so -h with --version in either order gives help.
        if (scan.command.action != CheckAction::help) scan.command.action = CheckAction::version;
        break;
    // The ':' after '-' in the option string makes a missing value come back as ':' with optopt
    // set to the option's code.
    case ':': set_error(scan, "argument " + name_of(optopt) + ": expected one argument"); break;
    default:
        // An unknown or ambiguous long option comes back with optopt 0; argv[optind - 1] is the
        // element just read.
        if (optopt == 0) {
            note_bad_long_option(scan, argv[optind - 1]);
        } else if (optopt >= manifest) {
            const std::string_view element = argv[optind - 1];
            set_error(scan, "argument " + name_of(optopt) + ": ignored explicit argument '" +
                                std::string(element.substr(element.find('=') + 1)) + "'");
        } else {
            // An unknown short option, such as -x, is kept as "-x".
            scan.unrecognized.push_back(std::string("-") + static_cast<char>(optopt));
        }
    }
}

// A known type returns at once; otherwise the error lists every known type's name in quotes.
void check_download_type(const std::string& value) {
    if (cli::find_download_type(value)) return;
    std::vector<std::string> choices;
    for (const cli::DownloadType& type : cli::download_types()) choices.push_back(std::string("'") + type.name + "'");
    throw UsageError("argument --download_type: invalid choice: '" + value + "' (choose from " + join(choices, ", ") +
                     ")");
}

}  // namespace

// '-': plain arguments come back in place as code 1, so --results and plain results files keep
// the order they were given in, which is the order the check merges them in.
CheckCommand parse_check_command_line(int argc, char** argv) {
    Scan scan;
    // getopt_long works on this copy, which ends in a null entry as argv does.
    std::vector<char*> args(argv, argv + argc);
    args.push_back(nullptr);
    // Stops getopt_long from printing its own messages; the messages are worded here.
    opterr = 0;
    // Zero makes getopt_long start afresh, so this can run more than once in one process.
    optind = 0;
    for (int code; (code = getopt_long(argc, args.data(), "-:h", long_options(), nullptr)) != -1;)
        note(scan, code, args.data());
    // After "--" getopt_long stops, and every element left, even one like "-x", is a results file.
    for (int i = optind; i < argc; ++i) scan.command.options.results.emplace_back(argv[i]);  // after "--"
    // Help and version return before any error is thrown.
    if (scan.command.action != CheckAction::check) return scan.command;
    if (!scan.first_error.empty()) throw UsageError(scan.first_error);
    std::vector<std::string> missing;
    if (!scan.manifest_seen) missing.emplace_back("--manifest");
    if (!scan.download_type_seen) missing.emplace_back("--download_type");
    // Empty only when neither --results nor a plain argument gave a file.
    if (scan.command.options.results.empty()) missing.emplace_back("--results");
    if (!missing.empty()) throw UsageError("the following arguments are required: " + join(missing, ", "));
    if (!scan.unrecognized.empty()) throw UsageError("unrecognized arguments: " + join(scan.unrecognized, " "));
    check_download_type(scan.command.options.download_type);
    return scan.command;
}

std::string check_usage_line() {
    return "usage: brenvik-cli-check [-h] [--version] --manifest MANIFEST --download_type {drs,aspera}\n"
           "                         [--failed_manifest FAILED_MANIFEST] --results RESULTS\n"
           "                         [--results RESULTS ...] [RESULTS ...]";
}

std::string check_help_text() {
    return check_usage_line() +
           "\n\n"
           "Checks the results files of brenvik-cli runs (any shards, any reruns) against their\n"
           "manifest: says for every row whether it was fetched, skipped, failed, mismatched,\n"
           "interrupted, not started or never mentioned, and names every results line that\n"
           "does not fit the manifest. Status 0 when every row is fetched or skipped, 1 otherwise.\n"
           "A row's last line wins: results files in the order given, lines in file order.\n"
           "\n"
           "options:\n"
           "  -h, --help            show this help message and exit\n"
           "  --version             show the program's version and exit\n"
           "  --manifest MANIFEST   the manifest the runs were given\n"
           "  --download_type {drs,aspera}\n"
           "                        the manifest's kind, as the runs were given it\n"
           "  --failed_manifest FAILED_MANIFEST\n"
           "                        write the manifest of every row not fetched or skipped\n"
           "                        here (replaced whole), ready for the next run\n"
           "  --results RESULTS     a results file of a run (--results of brenvik-cli); may be\n"
           "                        repeated, and every other argument is one too";
}

// Program name, a space, then the build's version string.
std::string check_version_text() { return std::string(program_name) + " " + BRENVIK_VERSION; }

}  // namespace brenvik::check

#include "cli/options.h"

#include "cli/rows/download_type.h"
#include "cli/usage_error.h"
#include "net/library_version.h"
#include "util/library_version.h"

#include <array>
#include <cstring>
#include <getopt.h>
#include <string_view>
#include <vector>

namespace brenvik::cli {

namespace {

constexpr std::string_view program_name = "brenvik-cli";
constexpr std::string_view description = "CLI to download Brenvik files";
constexpr std::string_view environment_help =
    "\n\nenvironment:\n"
    "  BRENVIK_PASSWORD      the password when --password is not given (recommended);\n"
    "                        without either, it is asked for on the terminal\n"
    "  BRENVIK_DATA_DIR      the data directory instead of the one beside the program";

enum class Takes { value, nothing };
// unless_elsewhere: required unless the password can come from elsewhere (the parser is told).
enum class Need { required, optional, unless_elsewhere };
enum class Shown { as_is, hidden };  // hidden: the value is overwritten in argv once read

struct OptionSpec {
    const char* name;
    char short_name;
    Takes takes;
    Need need;
    const char* help;
    void (*store)(CommandLine&, const char* value);
    Shown shown = Shown::as_is;
};

// The one table behind both the parser and the help text, in the help text's order.
constexpr OptionSpec option_table[] = {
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
     [](CommandLine& line, const char* v) { line.options.processes = v; }},
    {"checksum", 0, Takes::nothing, Need::optional, "Flag to include checksum validation",
     [](CommandLine& line, const char*) { line.options.checksum_check = true; }},
    {"verify_size", 0, Takes::nothing, Need::optional,
     "Fail a DRS file whose body does not have exactly the size its DRS record gives",
     [](CommandLine& line, const char*) { line.options.verify_size = true; }},
    {"retries", 0, Takes::value, Need::optional,
     "Further attempts after a transient failure, each resuming where the last stopped (0 to 100; default "
     "http/retries, else 0)",
     [](CommandLine& line, const char* v) { line.options.retries = v; }},
    {"connections", 0, Takes::value, Need::optional,
     "Fetch a DRS file of at least http/segment-min-size bytes (default 64 MiB) over up to this many "
     "connections at once, in byte ranges (1 to 16; default http/connections, else 1)",
     [](CommandLine& line, const char* v) { line.options.connections = v; }},
    {"skip_existing", 0, Takes::nothing, Need::optional,
     "Do not fetch a file that is already complete: a DRS file of the record's size (and, with --checksum, "
     "the manifest's MD5); an Aspera file only with --checksum",
     [](CommandLine& line, const char*) { line.options.skip_existing = true; }},
    {"results", 0, Takes::value, Need::optional,
     "Write one tab-separated line per file (status, identifier, file_name, path, bytes, md5, attempts, "
     "seconds, error) to this file as files end",
     [](CommandLine& line, const char* v) { line.options.results = v; }},
    {"failed_manifest", 0, Takes::value, Need::optional,
     "At the end, write a manifest of the files left to do (failed, mismatched, interrupted, not started)",
     [](CommandLine& line, const char* v) { line.options.failed_manifest = v; }},
    {"shard", 0, Takes::value, Need::optional,
     "Take only the rows K, K+N, K+2N, ... of the manifest (K/N, 1 <= K <= N)",
     [](CommandLine& line, const char* v) { line.options.shard = v; }},
    {"version", 0, Takes::nothing, Need::optional, "show the program's version and exit",
     [](CommandLine& line, const char*) {
         if (line.action != Action::help) line.action = Action::version;
     }},
};
constexpr std::size_t option_count = std::size(option_table);

// getopt_long reports long option i as code_base + i, which no short option can collide with.
constexpr int code_base = 256;
// '-': non-options come back in place as code 1, so argv is never permuted and a stray argument
// does not stop the scan (a later --help still counts). ':': a missing value is ':', not '?'.
constexpr const char* short_options = "-:h";

const option* long_options() {
    static const auto table = [] {
        std::array<option, option_count + 1> result{};
        for (std::size_t i = 0; i < option_count; ++i)
            result[i] = {option_table[i].name, option_table[i].takes == Takes::value ? required_argument : no_argument,
                         nullptr, code_base + static_cast<int>(i)};
        return result;
    }();
    return table.data();
}

const OptionSpec* spec_for(int code) {
    if (code >= code_base && code < code_base + static_cast<int>(option_count))
        return &option_table[static_cast<std::size_t>(code - code_base)];
    for (const OptionSpec& entry : option_table)
        if (entry.short_name != 0 && entry.short_name == code) return &entry;
    return nullptr;
}

std::string long_name(const OptionSpec& entry) { return std::string("--") + entry.name; }

std::string metavar(const OptionSpec& entry) {
    std::string name = entry.name;
    for (char& c : name) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    return name;
}

// "-h, --help" or "--user_name USER_NAME", as the help table shows it.
std::string invocation(const OptionSpec& entry) {
    std::string text = entry.short_name != 0 ? std::string("-") + entry.short_name + ", " : "";
    text += long_name(entry);
    if (entry.takes == Takes::value) text.append(" ").append(metavar(entry));
    return text;
}

// "[-h]", "--user_name USER_NAME", "[--processes PROCESSES]", as the usage shows it.
std::string usage_item(const OptionSpec& entry) {
    std::string text = entry.short_name != 0 ? std::string("-") + entry.short_name : long_name(entry);
    if (entry.takes == Takes::value) text.append(" ").append(metavar(entry));
    return entry.need == Need::optional ? "[" + text + "]" : text;
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
    std::string text;
    for (const std::string& item : items) text += (text.empty() ? "" : std::string(separator)) + item;
    return text;
}

// What one scan of argv found besides the values themselves.
struct Scan {
    CommandLine line;
    std::array<bool, option_count> seen{};
    std::string first_error;
    std::vector<std::string> unrecognized;
    bool hid_values = false;
};

// A mistyped option or a stray word may carry the password (`--passwd=secret`, an unquoted
// password with a space), so an error names where it stands, never its value.
void note_unrecognized(Scan& scan, std::string_view element, int position) {
    if (element.starts_with("-")) {
        const auto equals = element.find('=');
        scan.unrecognized.emplace_back(element.substr(0, equals));
        if (equals != std::string_view::npos) {
            scan.unrecognized.back() += "=...";
            scan.hid_values = true;
        }
        return;
    }
    scan.unrecognized.push_back("argument " + std::to_string(position));
    scan.hid_values = true;
}

// The option text of argv[optind - 1] without its "=value".
std::string offending_option(char** argv) {
    const std::string_view element = argv[optind - 1];
    return std::string(element.substr(0, element.find('=')));
}

// getopt_long says '?' for both an unknown and an ambiguous long option; tell them apart here.
void note_bad_long_option(Scan& scan, char** argv) {
    const std::string given = offending_option(argv);
    const std::string_view prefix = std::string_view(given).substr(2);
    std::vector<std::string> candidates;
    for (const OptionSpec& entry : option_table)
        if (std::string_view(entry.name).starts_with(prefix)) candidates.push_back(long_name(entry));
    if (candidates.size() > 1 && scan.first_error.empty())
        scan.first_error = "ambiguous option: " + given + " could match " + join(candidates, ", ");
    else if (candidates.size() <= 1)
        note_unrecognized(scan, argv[optind - 1], optind - 1);
}

void note(Scan& scan, int code, char** argv) {
    const auto set_error = [&scan](std::string message) {
        if (scan.first_error.empty()) scan.first_error = std::move(message);
    };
    if (code == 1) {
        note_unrecognized(scan, optarg, optind - 1);
    } else if (code == ':' && spec_for(optopt) != nullptr) {
        set_error("argument " + long_name(*spec_for(optopt)) + ": expected one argument");
    } else if (code == '?' && optopt == 0) {
        note_bad_long_option(scan, argv);
    } else if (code == '?' && spec_for(optopt) != nullptr) {
        const std::string_view element = argv[optind - 1];
        set_error("argument " + long_name(*spec_for(optopt)) + ": ignored explicit argument '" +
                  std::string(element.substr(element.find('=') + 1)) + "'");
    } else if (code == '?') {
        scan.unrecognized.push_back(std::string("-") + static_cast<char>(optopt));
    } else if (const OptionSpec* entry = spec_for(code)) {
        entry->store(scan.line, optarg);
        scan.seen[static_cast<std::size_t>(entry - option_table)] = true;
    }
}

// Runs getopt_long over argv from the start, handing every result to `on_code`, and returns the
// index of the first argument after a "--". getopt_long works on a copy of the pointer array.
template <typename OnCode>
int scan_argv(int argc, char** argv, OnCode on_code) {
    std::vector<char*> args(argv, argv + argc);
    args.push_back(nullptr);
    opterr = 0;
    optind = 0;  // 0, not 1: glibc then forgets any earlier scan completely
    for (int code; (code = getopt_long(argc, args.data(), short_options, long_options(), nullptr)) != -1;)
        on_code(code, args.data());
    return optind;
}

void check_download_type(const std::string& value) {
    if (find_download_type(value)) return;
    std::vector<std::string> choices;
    for (const DownloadType& type : download_types()) choices.push_back(std::string("'").append(type.name).append("'"));
    throw UsageError("argument --download_type: invalid choice: '" + value + "' (choose from " + join(choices, ", ") +
                     ")");
}

}  // namespace

CommandLine parse_command_line(int argc, char** argv, PasswordElsewhere password) {
    Scan scan;
    const int rest = scan_argv(argc, argv, [&scan](int code, char** args) { note(scan, code, args); });
    for (int i = rest; i < argc; ++i) note_unrecognized(scan, argv[i], i);
    if (scan.line.action != Action::run) return scan.line;
    if (!scan.first_error.empty()) throw UsageError(scan.first_error);

    std::vector<std::string> missing;
    bool password_missing = false;
    for (std::size_t i = 0; i < option_count; ++i) {
        const Need need = option_table[i].need;
        if (scan.seen[i] || need == Need::optional) continue;
        if (need == Need::unless_elsewhere && password == PasswordElsewhere::yes) continue;
        missing.push_back(long_name(option_table[i]));
        password_missing = password_missing || need == Need::unless_elsewhere;
    }
    if (!missing.empty()) {
        throw UsageError("the following arguments are required: " + join(missing, ", "),
                         password_missing ? password_hint() : "");
    }
    if (!scan.unrecognized.empty()) {
        throw UsageError("unrecognized arguments: " + join(scan.unrecognized, " ") +
                         (scan.hid_values ? " (values are not shown: one may be a password)" : ""));
    }
    check_download_type(scan.line.options.download_type);
    return scan.line;
}

std::string usage_line() {
    const std::string lead = "usage: " + std::string(program_name) + " ";
    std::string text = lead;
    std::size_t line_start = 0;
    bool first = true;
    for (const OptionSpec& entry : option_table) {
        const std::string item = usage_item(entry);
        if (!first && text.size() - line_start + 1 + item.size() > 80) {
            text.append("\n").append(lead.size(), ' ');
            line_start = text.size() - lead.size();
        } else if (!first) {
            text += " ";
        }
        text += item;
        first = false;
    }
    return text;
}

std::string help_text() {
    constexpr std::size_t help_column = 24;
    std::string text = usage_line() + "\n\n" + std::string(description) + "\n\noptions:";
    for (const OptionSpec& entry : option_table) {
        std::string row = std::string("  ").append(invocation(entry));
        if (row.size() + 2 <= help_column)
            row.resize(help_column, ' ');
        else
            row.append("\n").append(help_column, ' ');
        text += "\n" + row + entry.help;
    }
    return text + std::string(environment_help);
}

std::string password_hint() {
    return "without --password, the password is read from the environment variable BRENVIK_PASSWORD, or asked "
           "for on the terminal";
}

std::string version_text() {
    return std::string(program_name) + " " + BRENVIK_VERSION + "\n" + net::library_version() + " " +
           util::library_version();
}

void hide_password(int argc, char** argv) {
    // The same scan as the parser, so the value hidden is exactly the value that was read: optarg
    // points into argv's own strings, which is the memory the process list shows.
    scan_argv(argc, argv, [](int code, char**) {
        const OptionSpec* entry = spec_for(code);
        if (entry && entry->shown == Shown::hidden && optarg != nullptr) std::memset(optarg, '*', std::strlen(optarg));
    });
}

ArgumentCopy::ArgumentCopy(int argc, char** argv) : strings_(argv, argv + argc) {
    for (std::string& s : strings_) pointers_.push_back(s.data());
    pointers_.push_back(nullptr);
    hide_password(argc, argv);
}

}  // namespace brenvik::cli

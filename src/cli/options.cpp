#include "cli/options.h"

#include "cli/option_table.h"
#include "cli/rows/download_type.h"
#include "cli/usage_error.h"
#include "config/number.h"
#include "os/console.h"

#include <array>
#include <cstring>
#include <getopt.h>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace brenvik::cli {

namespace {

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
    const OptionSpec* missing = spec_for(optopt);
    if (code == 1) {
        note_unrecognized(scan, optarg, optind - 1);
    } else if (code == ':' && missing != nullptr) {
        set_error("argument " + long_name(*missing) + ": expected one argument");
    } else if (code == '?' && optopt == 0) {
        note_bad_long_option(scan, argv);
    } else if (code == '?' && missing != nullptr) {
        const std::string_view element = argv[optind - 1];
        set_error("argument " + long_name(*missing) + ": ignored explicit argument '" +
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
long option_number(std::string_view name, const std::string& text) {
    for (const OptionSpec& entry : option_table) {
        if (entry.name != name || entry.number == nullptr) continue;
        if (const auto value = config::read_whole(text, *entry.number)) return *value;
        throw UsageError("argument " + long_name(entry) + ": '" + os::console::cut(text) + "' is not " +
                         entry.number->words());
    }
    throw std::invalid_argument("no numeric option --" + std::string(name));
}

long option_rate(const std::string& text) {
    if (const auto rate = config::read_rate(text)) return *rate;
    throw UsageError("argument --limit_rate: '" + os::console::cut(text) + "' is not a rate: " + config::rate_words);
}

std::string password_hint() {
    return "without --password, the password is read from the environment variable BRENVIK_PASSWORD, or asked "
           "for on the terminal";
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

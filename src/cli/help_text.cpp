// The usage line, the help text and the version text of options.h, drawn from the option table.

#include "cli/options.h"

#include "cli/option_table.h"
#include "net/library_version.h"
#include "util/library_version.h"

#include <algorithm>
#include <string>
#include <string_view>

namespace brenvik::cli {

namespace {

constexpr std::string_view program_name = "brenvik-cli";
constexpr std::string_view description = "CLI to download Brenvik files";
constexpr std::string_view environment_help =
    "\n\nenvironment:\n"
    "  BRENVIK_PASSWORD      the password when --password is not given (recommended);\n"
    "                        without either, it is asked for on the terminal\n"
    "  BRENVIK_DATA_DIR      the data directory instead of the one beside the program";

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

// The help text of a row, with the bounds of its number when they are shown.
std::string help_of(const OptionSpec& entry) {
    std::string text = entry.help;
    if (entry.default_help == nullptr) return text;
    return text.append(" (").append(entry.number->bounds()).append("; default ").append(entry.default_help).append(")");
}

// `text` in lines of at most `width` columns from `column` on, broken at spaces, each line after the
// first indented to `column`; a word longer than a line has one to itself.
std::string wrapped(const std::string& text, std::size_t column, std::size_t width) {
    std::string out;
    std::size_t line = column;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = std::min(text.find(' ', at), text.size());
        const std::string_view word = std::string_view(text).substr(at, end - at);
        if (line > column && line + 1 + word.size() > width) {
            out.append("\n").append(column, ' ');
            line = column;
        } else if (line > column) {
            out += ' ';
            ++line;
        }
        out.append(word);
        line += word.size();
        at = end + 1;
    }
    return out;
}

}  // namespace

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
    constexpr std::size_t line_width = 80;
    std::string text = usage_line() + "\n\n" + std::string(description) + "\n\noptions:";
    for (const OptionSpec& entry : option_table) {
        std::string row = std::string("  ").append(invocation(entry));
        if (row.size() + 2 <= help_column)
            row.resize(help_column, ' ');
        else
            row.append("\n").append(help_column, ' ');
        text.append("\n").append(row).append(wrapped(help_of(entry), help_column, line_width));
    }
    return text + std::string(environment_help);
}

std::string version_text() {
    return std::string(program_name) + " " + BRENVIK_VERSION + "\n" + net::library_version() + " " +
           util::library_version();
}

}  // namespace brenvik::cli

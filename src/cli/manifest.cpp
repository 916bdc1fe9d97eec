#include "cli/manifest.h"

#include "os/fd.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace brenvik::cli {

namespace {

constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

// One pass over the text: each cell is copied once, straight into its row, so the cost is linear
// and memory stays close to the file's size.
class Parser {
public:
    Parser(std::string_view text, const std::string& path) : text_(text), path_(path) {
        if (text_.starts_with(byte_order_mark)) text_.remove_prefix(byte_order_mark.size());
    }

    // Skips blank lines; false at the end of the text.
    bool next_record() {
        while (pos_ < text_.size()) {
            std::size_t p = pos_;
            while (p < text_.size() && (text_[p] == ' ' || text_[p] == '\t' || text_[p] == '\r')) ++p;
            if (p < text_.size() && text_[p] != '\n') return true;
            pos_ = std::min(p + 1, text_.size());
            ++line_;
        }
        return false;
    }

    std::size_t line() const { return line_; }

    // Reads the record at the current position into `cells`, keeping at most `max_cells`.
    void read_record(std::vector<std::string>& cells, std::size_t max_cells) {
        for (;;) {
            std::string& cell = cells.emplace_back();
            if (pos_ < text_.size() && text_[pos_] == '"') read_quoted(cell);
            read_plain(cell);
            if (pos_ >= text_.size()) break;
            const char separator = text_[pos_++];
            if (separator == '\n') {
                ++line_;
                break;
            }
        }
        if (cells.size() > max_cells) cells.resize(max_cells);
    }

private:
    // Up to the next tab or line end; a CR just before the line end belongs to the line end.
    void read_plain(std::string& cell) {
        const std::size_t start = pos_;
        while (pos_ < text_.size() && text_[pos_] != '\t' && text_[pos_] != '\n') ++pos_;
        std::size_t end = pos_;
        if (end > start && text_[end - 1] == '\r' && (end == text_.size() || text_[end] == '\n')) --end;
        cell.append(text_.substr(start, end - start));
    }

    void read_quoted(std::string& cell) {
        const std::size_t start_line = line_;
        ++pos_;
        for (;;) {
            const std::size_t quote = text_.find('"', pos_);
            if (quote == std::string_view::npos)
                throw ManifestError(path_ + ":" + std::to_string(start_line) + ": unterminated quoted cell");
            const std::string_view part = text_.substr(pos_, quote - pos_);
            line_ += static_cast<std::size_t>(std::count(part.begin(), part.end(), '\n'));
            cell.append(part);
            pos_ = quote + 1;
            if (pos_ >= text_.size() || text_[pos_] != '"') return;
            cell.push_back('"');
            ++pos_;
        }
    }

    std::string_view text_;
    const std::string& path_;
    std::size_t pos_ = 0;
    std::size_t line_ = 1;
};

std::string read_whole_file(const std::string& path) {
    const auto fail = [&path](int error) {
        return ManifestError(path + ": can't read the manifest: " + std::system_category().message(error));
    };
    const os::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw fail(errno);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) throw fail(errno);

    // One read for a regular file (its size plus one byte to see the end); pipes grow as they fill.
    std::string text(info.st_size > 0 ? static_cast<std::size_t>(info.st_size) + 1 : 65536, '\0');
    std::size_t used = 0;
    for (;;) {
        if (used == text.size()) text.resize(text.size() * 2);
        const ssize_t got = ::read(fd.get(), text.data() + used, text.size() - used);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw fail(errno);
        if (got == 0) break;
        used += static_cast<std::size_t>(got);
    }
    text.resize(used);
    return text;
}

}  // namespace

std::size_t Manifest::column(const std::string& name) const {
    const auto found = std::find(columns.begin(), columns.end(), name);
    if (found != columns.end()) return static_cast<std::size_t>(found - columns.begin());
    if (columns.empty()) throw ManifestError(path + ": no column '" + name + "' (the file has no header line)");
    std::string list;
    for (const std::string& c : columns) list += (list.empty() ? "" : ", ") + c;
    throw ManifestError(path + ": no column '" + name + "' (columns: " + list + ")");
}

const std::string& Manifest::cell(std::size_t row, std::size_t column_index) const {
    static const std::string empty;
    const std::vector<std::string>& cells = rows.at(row);
    return column_index < cells.size() ? cells[column_index] : empty;
}

Manifest parse_manifest(std::string_view text, const std::string& path) {
    Manifest manifest;
    manifest.path = path;
    Parser parser(text, path);
    if (!parser.next_record()) return manifest;
    parser.read_record(manifest.columns, std::numeric_limits<std::size_t>::max());
    // At most one row per line end: reserving spares the big row vector its regrowth and copies.
    const auto line_ends = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    manifest.rows.reserve(line_ends);
    manifest.row_lines.reserve(line_ends);
    while (parser.next_record()) {
        manifest.row_lines.push_back(parser.line());
        std::vector<std::string>& cells = manifest.rows.emplace_back();
        cells.reserve(manifest.columns.size());
        parser.read_record(cells, manifest.columns.size());
    }
    return manifest;
}

Manifest read_manifest(const std::string& path) { return parse_manifest(read_whole_file(path), path); }

}  // namespace brenvik::cli

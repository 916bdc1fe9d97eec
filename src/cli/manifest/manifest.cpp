#include "cli/manifest/manifest.h"

#include "cli/manifest/manifest_parser.h"
#include "os/console.h"
#include "os/fd.h"
#include "os/file_io.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <system_error>
#include <vector>

namespace brenvik::cli {

std::size_t Manifest::column(const std::string& name) const {
    const auto found = std::find(columns.begin(), columns.end(), name);
    if (found != columns.end()) return static_cast<std::size_t>(found - columns.begin());
    const std::string where = os::console::cut(path) + ": no column '" + os::console::cut(name) + "'";
    if (columns.empty()) throw ManifestError(where + " (the file has no header line)");
    std::string list;
    for (const std::string& c : columns) list += (list.empty() ? "" : ", ") + c;
    throw ManifestError(where + " (columns: " + os::console::cut(list) + ")");
}

const std::string& Manifest::cell(std::size_t row, std::size_t column_index) const {
    static const std::string empty;
    const std::vector<std::string>& cells = rows.at(row);
    return column_index < cells.size() ? cells[column_index] : empty;
}

Manifest parse_manifest(std::string_view text, const std::string& path) {
    ManifestParser parser(path);
    parser.feed(text);
    return parser.finish();
}

// In pieces, so that memory follows the table and not the longest line of the file.
namespace {

// Where the bytes of a manifest that is no regular file (a pipe) are kept while it is read.
os::Fd spool() {
    os::Fd fd(::open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (fd) return fd;
    char name[] = "/tmp/brenvik-manifest.XXXXXX";
    fd.reset(::mkostemp(name, O_CLOEXEC));
    if (fd) ::unlink(name);
    return fd;
}

}  // namespace

Manifest read_manifest(const std::string& path) {
    const auto fail = [&path](int error) {
        return ManifestError(os::console::cut(path) +
                             ": can't read the manifest: " + std::system_category().message(error));
    };
    auto source = std::make_shared<ManifestSource>();
    os::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw fail(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw fail(errno);
    const bool regular = S_ISREG(st.st_mode);
    source->size = static_cast<std::uint64_t>(st.st_size);
    source->changed = st.st_ctim;
    os::Fd copy = regular ? os::Fd() : spool();
    ManifestParser parser(path);
    std::vector<char> buffer(256 * 1024);
    try {
        os::read_pieces(fd.get(), buffer, [&](std::string_view piece) {
            // A copy that can't be made only costs the byte-for-byte rows of the failed manifest.
            if (copy && !os::write_all(copy.get(), piece)) copy.reset();
            parser.feed(piece);
        });
    } catch (const os::ReadError& e) {
        throw fail(e.code().value());
    }
    source->fd = regular ? std::move(fd) : std::move(copy);
    // The copy of a pipe is ours: as it stands now.
    if (!regular && source->fd && ::fstat(source->fd.get(), &st) == 0) {
        source->size = static_cast<std::uint64_t>(st.st_size);
        source->changed = st.st_ctim;
    }
    Manifest manifest = parser.finish();
    if (source->fd) manifest.source = std::move(source);
    return manifest;
}

}  // namespace brenvik::cli

#include "drs/part_mark.h"

#include "drs/drs_error.h"
#include "os/fd.h"
#include "os/file_io.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cinttypes>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

namespace brenvik::drs {

namespace {

constexpr std::string_view first_line = "brenvik-cli partial download\n";
constexpr std::size_t longest_validator = 512;
constexpr std::size_t longest_mark = 1024 * 1024;  // a segmented mark's log of complete ranges included

std::string system_message(int error) { return std::generic_category().message(error); }

// "part <device> <inode> <birth seconds> <nanoseconds>\n" after the first line, or without the
// birth time where the file system keeps none (and in an earlier version's marks): such a mark
// names only a file that has no birth time either. Anything else names no file.
std::optional<PartId> named_part(std::string_view rest) {
    unsigned long long device = 0;
    unsigned long long inode = 0;
    long long seconds = 0;
    unsigned long nanoseconds = 0;
    const std::string text(rest);
    char end = 0;
    if (std::sscanf(text.c_str(), "part %llu %llu%c", &device, &inode, &end) == 3 && end == '\n') {
        return PartId{FileId{static_cast<dev_t>(device), static_cast<ino_t>(inode)}, std::nullopt};
    }
    if (std::sscanf(text.c_str(), "part %llu %llu %lld %lu%c", &device, &inode, &seconds, &nanoseconds, &end) != 5 ||
        end != '\n' || nanoseconds >= 1'000'000'000) {
        return std::nullopt;
    }
    return PartId{FileId{static_cast<dev_t>(device), static_cast<ino_t>(inode)},
                  Birth{seconds, static_cast<std::uint32_t>(nanoseconds)}};
}

// Without a birth time where the file system keeps none.
// (Built by appending: GCC 12 at -O3 warns falsely of an overlap in a chain of `+`.)
std::string part_line(const PartId& part) {
    std::string line = "part ";
    line.append(std::to_string(static_cast<std::uintmax_t>(part.file.device))).append(" ");
    line.append(std::to_string(static_cast<std::uintmax_t>(part.file.inode)));
    if (part.born) {
        line.append(" ").append(std::to_string(part.born->seconds));
        line.append(" ").append(std::to_string(part.born->nanoseconds));
    }
    return line.append("\n");
}

std::optional<Birth> birth_at(int directory, const char* path, int flags) {
    struct statx st {};
    if (::statx(directory, path, flags, STATX_BTIME, &st) != 0 || (st.stx_mask & STATX_BTIME) == 0) return std::nullopt;
    return Birth{st.stx_btime.tv_sec, st.stx_btime.tv_nsec};
}

bool storable(const std::string& validator) {
    if (validator.size() > longest_validator) return false;
    for (const char c : validator) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    }
    return true;
}

// The lines after the part line: "validator <text>", and for a segmented partial file
// "segments <total>" and "done <first> <end>". Only whole lines count: one a crash cut short says
// nothing. The first validator and total count, ranges only after the total and within it.
void read_details(std::string_view rest, PartMark& mark) {
    std::size_t line_end = rest.find('\n');
    if (line_end == std::string_view::npos) return;
    rest.remove_prefix(line_end + 1);
    bool first = true;
    for (; (line_end = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(line_end + 1), first = false) {
        const std::string line(rest.substr(0, line_end));
        constexpr std::string_view key = "validator ";
        unsigned long long a = 0;
        unsigned long long b = 0;
        char end = 0;
        if (first && line.starts_with(key)) {
            // One that no mark of ours holds is none: it would go into an If-Range as it is.
            if (storable(line.substr(key.size()))) mark.validator = line.substr(key.size());
        } else if (!mark.segmented_total && std::sscanf(line.c_str(), "segments %llu%c", &a, &end) == 1) {
            mark.segmented_total = a;
        } else if (mark.segmented_total && std::sscanf(line.c_str(), "done %llu %llu%c", &a, &b, &end) == 2) {
            if (b <= *mark.segmented_total) mark.done.add({a, b});
        }
    }
    // Only range lines are ever added to a mark, so a line cut short beside no segments line is a
    // segmented mark's own, cut: its file's beginning may be holes, and nothing is resumed.
    if (!rest.empty() && !mark.segmented_total) mark.validator.clear();
}

PartMark foreign() {
    PartMark mark;
    mark.kind = PartMark::Kind::foreign;
    return mark;
}

std::string done_lines(const std::vector<ByteRange>& ranges) {
    std::string lines;
    for (const ByteRange& r : ranges) lines += "done " + std::to_string(r.first) + " " + std::to_string(r.end) + "\n";
    return lines;
}

// "validator <text>\n", or nothing for a validator not kept.
std::string validator_line(const std::string& validator) {
    if (validator.empty() || !storable(validator)) return {};
    return "validator " + validator + "\n";
}

}  // namespace

std::optional<FileId> file_id(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return FileId{st.st_dev, st.st_ino};
}

bool only_ours(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
}

std::optional<Birth> birth_of(int fd) { return birth_at(fd, "", AT_EMPTY_PATH); }

std::optional<Birth> birth_of(const std::string& path) { return birth_at(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW); }

bool PartMark::owns(const PartId& id, off_t size) const {
    if (kind == Kind::names) return part == id;
    // Written before the partial file was made, so a file there that has bytes is someone else's.
    return kind == Kind::claimed && size == 0;
}

PartMark read_mark(const std::string& path) {
    const os::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return {};
        // A file the running user may not read (another user's, in a directory anyone may write)
        // is not a mark of ours either.
        if (errno == ELOOP || errno == EISDIR || errno == ENXIO || errno == EACCES) return foreign();
        throw DrsError("cannot read '" + path + "': " + system_message(errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !only_ours(st)) return foreign();
    std::string bytes(static_cast<std::size_t>(std::min<off_t>(st.st_size, longest_mark)), '\0');
    const ssize_t n = ::pread(fd.get(), bytes.data(), bytes.size(), 0);
    if (n < 0) throw DrsError("cannot read '" + path + "': " + system_message(errno));
    const std::string_view text(bytes.data(), static_cast<std::size_t>(n));
    if (!text.starts_with(first_line)) return foreign();
    const std::string_view rest = text.substr(first_line.size());
    const auto part = named_part(rest);
    PartMark mark;
    mark.kind = part ? PartMark::Kind::names : PartMark::Kind::claimed;
    mark.file = FileId{st.st_dev, st.st_ino};
    if (!part) return mark;
    mark.part = *part;
    read_details(rest, mark);
    return mark;
}

MarkWriter::MarkWriter(const std::string& path) : path_(path) {
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
        throw DrsError("cannot replace '" + path_ + "': " + system_message(errno));
    }
    // Private: a note of ours that no one else needs to read, and that no one else may write.
    fd_.reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd_) throw DrsError("cannot create '" + path_ + "': " + system_message(errno));
    struct stat st {};
    if (::fstat(fd_.get(), &st) == 0) id_ = FileId{st.st_dev, st.st_ino};
    if (!os::write_all(fd_.get(), first_line)) {
        const int error = errno;
        ::unlink(path_.c_str());  // an empty mark would read as somebody else's file next time
        throw DrsError("cannot create '" + path_ + "': " + system_message(error));
    }
}

std::string mark_text(const PartId& part, const std::string& validator) {
    return std::string(first_line) + part_line(part) + validator_line(validator);
}

std::string segmented_mark_text(const PartId& part, std::uint64_t total, const std::string& validator,
                                const RangeSet& done) {
    return mark_text(part, validator) + "segments " + std::to_string(total) + "\n" + done_lines(done.ranges());
}

NewMark::NewMark(std::string path, const std::string& text) : path_(std::move(path)) {
    // A short name of its own beside the mark: the mark's name may already be as long as names go.
    const std::size_t slash = path_.rfind('/');
    const std::string pattern = (slash == std::string::npos ? "" : path_.substr(0, slash + 1)) + ".brenvik.mark.XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // mkostemp makes it private, as a mark is.
    const os::Fd fd(::mkostemp(name.data(), O_CLOEXEC));
    if (!fd) throw DrsError("cannot write '" + path_ + "': " + system_message(errno));
    temporary_ = name.data();
    if (!os::write_all(fd.get(), text) || ::fsync(fd.get()) != 0) {
        throw DrsError("cannot write '" + path_ + "': " + system_message(errno));
    }
}

NewMark::~NewMark() {
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

std::optional<FileId> NewMark::put_over(const FileId& current) {
    if (file_id(path_) != current) return std::nullopt;
    const std::optional<FileId> made = file_id(temporary_);
    if (!made) throw DrsError("cannot write '" + path_ + "': " + system_message(errno));
    if (::rename(temporary_.c_str(), path_.c_str()) != 0) {
        throw DrsError("cannot write '" + path_ + "': " + system_message(errno));
    }
    temporary_.clear();
    return made;
}

bool append_done(const std::string& path, const FileId& mark, const std::vector<ByteRange>& ranges) {
    const os::Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return false;  // gone, or a file we may not write: not our mark
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw DrsError("cannot write '" + path + "': " + system_message(errno));
    // Checked on the descriptor itself: what is written goes to the file compared.
    if (!(FileId{st.st_dev, st.st_ino} == mark)) return false;
    if (!os::write_all(fd.get(), done_lines(ranges))) {
        throw DrsError("cannot write '" + path + "': " + system_message(errno));
    }
    return true;
}

void MarkWriter::name_part(const PartId& part, const std::string& validator) {
    const std::string line = part_line(part) + validator_line(validator);
    if (!os::write_all(fd_.get(), line)) throw DrsError("cannot write '" + path_ + "': " + system_message(errno));
    if (::close(fd_.release()) != 0) throw DrsError("cannot write '" + path_ + "': " + system_message(errno));
}

}  // namespace brenvik::drs

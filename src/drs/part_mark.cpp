#include "drs/part_mark.h"

#include "drs/drs_error.h"
#include "os/fd.h"

#include <cerrno>
#include <cinttypes>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace brenvik::drs {

namespace {

constexpr std::string_view first_line = "brenvik-cli partial download\n";
constexpr std::size_t longest_validator = 512;
constexpr std::size_t longest_mark = 1024;

std::string system_message(int error) { return std::generic_category().message(error); }

// "part <device> <inode>\n" after the first line; anything else names no file.
std::optional<FileId> named_part(std::string_view rest) {
    unsigned long long device = 0;
    unsigned long long inode = 0;
    const std::string text(rest);
    char end = 0;
    if (std::sscanf(text.c_str(), "part %llu %llu%c", &device, &inode, &end) != 3 || end != '\n') return std::nullopt;
    return FileId{static_cast<dev_t>(device), static_cast<ino_t>(inode)};
}

std::string part_line(const FileId& part) {
    return "part " + std::to_string(static_cast<std::uintmax_t>(part.device)) + " " +
           std::to_string(static_cast<std::uintmax_t>(part.inode)) + "\n";
}

// "validator <text>\n" after the part line; a line cut short by a crash counts as none.
std::string named_validator(std::string_view rest) {
    constexpr std::string_view key = "validator ";
    const std::size_t line_end = rest.find('\n');
    if (line_end == std::string_view::npos) return {};
    rest.remove_prefix(line_end + 1);
    if (!rest.starts_with(key)) return {};
    rest.remove_prefix(key.size());
    const std::size_t end = rest.find('\n');
    return end == std::string_view::npos ? std::string() : std::string(rest.substr(0, end));
}

bool storable(const std::string& validator) {
    if (validator.size() > longest_validator) return false;
    for (const char c : validator) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    }
    return true;
}

}  // namespace

std::optional<FileId> file_id(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return FileId{st.st_dev, st.st_ino};
}

bool PartMark::owns(const FileId& id, off_t size) const {
    if (kind == Kind::names) return part == id;
    // Written before the partial file was made, so a file there that has bytes is someone else's.
    return kind == Kind::claimed && size == 0;
}

PartMark read_mark(const std::string& path) {
    const os::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return {};
        if (errno == ELOOP || errno == EISDIR || errno == ENXIO) return {PartMark::Kind::foreign, {}, {}};
        throw DrsError("cannot read '" + path + "': " + system_message(errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {PartMark::Kind::foreign, {}, {}};
    char bytes[longest_mark];
    const ssize_t n = ::pread(fd.get(), bytes, sizeof bytes, 0);
    if (n < 0) throw DrsError("cannot read '" + path + "': " + system_message(errno));
    const std::string_view text(bytes, static_cast<std::size_t>(n));
    if (!text.starts_with(first_line)) return {PartMark::Kind::foreign, {}, {}};
    const std::string_view rest = text.substr(first_line.size());
    if (const auto part = named_part(rest)) return {PartMark::Kind::names, *part, named_validator(rest)};
    return {PartMark::Kind::claimed, {}, {}};
}

MarkWriter::MarkWriter(const std::string& path) : path_(path) {
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
        throw DrsError("cannot replace '" + path_ + "': " + system_message(errno));
    }
    fd_.reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd_) throw DrsError("cannot create '" + path_ + "': " + system_message(errno));
    if (!os::write_all(fd_.get(), first_line)) {
        const int error = errno;
        ::unlink(path_.c_str());  // an empty mark would read as somebody else's file next time
        throw DrsError("cannot create '" + path_ + "': " + system_message(error));
    }
}

void write_validator(const std::string& path, const FileId& part, const std::string& validator) {
    const os::Fd fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) throw DrsError("cannot write '" + path + "': " + system_message(errno));
    // Cut back to the lines that make the mark ours, then add the new one after them.
    const std::string kept = std::string(first_line) + part_line(part);
    if (::ftruncate(fd.get(), static_cast<off_t>(kept.size())) != 0) {
        throw DrsError("cannot write '" + path + "': " + system_message(errno));
    }
    if (validator.empty() || !storable(validator)) return;
    const std::string line = "validator " + validator + "\n";
    if (::pwrite(fd.get(), line.data(), line.size(), static_cast<off_t>(kept.size())) !=
        static_cast<ssize_t>(line.size())) {
        throw DrsError("cannot write '" + path + "': " + system_message(errno));
    }
}

void MarkWriter::name_part(const FileId& part) {
    const std::string line = part_line(part);
    if (!os::write_all(fd_.get(), line)) throw DrsError("cannot write '" + path_ + "': " + system_message(errno));
    if (::close(fd_.release()) != 0) throw DrsError("cannot write '" + path_ + "': " + system_message(errno));
}

}  // namespace brenvik::drs

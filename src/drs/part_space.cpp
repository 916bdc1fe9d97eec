#include "drs/part_file.h"

#include "drs/drs_error.h"
#include "drs/part_slots.h"
#include "os/directory_lock.h"
#include "os/reserve.h"

#include <cerrno>
#include <cstdio>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

// The disk space of a partial file, reserved before its bytes come: a disk too full for the file
// fails it at once, not after the hours its transfer would take.
namespace brenvik::drs {

namespace {

std::string system_message(int error) { return std::generic_category().message(error); }

bool is_space_error(int error) { return error == ENOSPC || error == EDQUOT; }

// "64.0 MiB (67108864 bytes)": readable, and exact for whoever frees the space.
std::string amount(std::uint64_t bytes) {
    static const char* const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
    if (bytes < 1024) return std::to_string(bytes) + " bytes";
    double scaled = static_cast<double>(bytes) / 1024;
    std::size_t unit = 0;
    while (scaled >= 1024 && unit + 1 < std::size(units)) {
        scaled /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", scaled, units[unit]);
    return std::string(text) + " (" + std::to_string(bytes) + " bytes)";
}

// The directory as a message shows it: "/data/out", not "/data/out/".
std::string shown_directory(std::string directory) {
    while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
    return directory;
}

std::optional<std::uint64_t> length_of(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

void PartFile::reserve(std::uint64_t total) { reserve_space(total, os::Length::kept); }

void PartFile::reserve_space(std::uint64_t total, os::Length length) {
    if (!fd_ || unnamed_ || total <= reserved_) return;
    // Written from its first byte on, the file lacks its end; written in ranges, any of its holes.
    const std::uint64_t from = segments_ ? 0 : std::min(written_, total);
    const os::Reservation made = os::reserve(fd_.get(), from, total - from, length);
    if (!made) {
        // Made longer, it is cut back to what its mark claims; kept in length, to the length it has.
        give_back_unused(length == os::Length::extended || !segments_ ? std::optional(written_) : length_of(fd_.get()));
        fail_reserve(made.error, total);
    }
    reserved_ = total;  // also where nothing can be reserved: not asked again
}

void PartFile::fail_reserve(int error, std::uint64_t total) {
    const std::uint64_t held = size();
    const std::uint64_t needed = total - std::min(total, held);
    std::string message;
    if (is_space_error(error)) {
        message = "not enough space for '" + target_ + "': it needs " + amount(needed) + (held ? " more" : "");
        if (const auto free = os::free_space(fd_.get())) {
            message += ", '" + shown_directory(directory_) + "' has " + amount(*free) + " free";
        }
        message += " (" + system_message(error) + ")";
    } else {
        message = "cannot reserve " + amount(needed) + " for '" + part_ + "': " + system_message(error);
    }
    if (held == 0) {
        const os::DirectoryLock lock = lock_directory(directory_);
        remove_if_ours();
    } else {
        message += "; the " + amount(held) + " fetched before stay in '" + part_ + "'";
    }
    throw DrsError(message);
}

// Space reserved past `length` goes back to the file system: the file is cut there, which is
// where its bytes end.
void PartFile::give_back_unused(std::optional<std::uint64_t> length) {
    if (length) (void)::ftruncate(fd_.get(), static_cast<off_t>(*length));
    reserved_ = 0;
}

}  // namespace brenvik::drs

/*
 * Picks where a download of a target may keep its partial file and that file's mark, trying two
 * name pairs in order. A slot is usable when its mark is ours and its partial name is empty, or
 * holds the very file the mark names that no other download has locked; that leftover is removed
 * first. When neither slot is usable, the error lists the names in the way, foreign or busy. The
 * helpers build names within NAME_MAX, lock a directory and take the lock on an open partial file.
 */
#include "drs/part_slots.h"

#include "drs/drs_error.h"
#include "drs/part_mark.h"
#include "os/fd.h"
#include "util/digest.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace brenvik::drs {

namespace {

std::string system_message(int error) { return std::generic_category().message(error); }

constexpr std::size_t name_max = NAME_MAX;

std::size_t name_start(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? 0 : slash + 1;
}

// "<target><suffix>", or, where that name would be too long, "<prefix>~<tag><suffix>" with a tag
// from the whole name.
std::string suffixed(const std::string& target, std::string_view suffix) {
    const std::size_t start = name_start(target);
    const std::string_view name = std::string_view(target).substr(start);
    // With NAME_MAX 255 and ".part.state" (11 bytes), a 250-byte name keeps its first 227 bytes,
    // then "~" and 16 hex digits of its MD5, then the suffix: 255 bytes in all.
    if (name.size() + suffix.size() <= name_max) return target + std::string(suffix);
    util::Digest md5("md5");
    md5.update(name.data(), name.size());
    const std::string tag = std::string("~").append(md5.hex(), 0, 16);
    std::string shortened = target.substr(0, start);
    shortened.append(name.substr(0, name_max - suffix.size() - tag.size()));
    shortened.append(tag).append(suffix);
    return shortened;
}

// Removes the leftover `id` at `part` unless a download is writing it (false then).
bool take_over(const std::string& part, const PartId& id) {
    const os::Fd fd(::open(part.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) throw DrsError("cannot replace '" + part + "': " + system_message(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw DrsError("cannot examine '" + part + "': " + system_message(errno));
    // The identity includes the birth time, so a new file that reused a removed leftover's inode
    // number does not match. A lock held through another descriptor makes claim false, and the
    // file is left alone.
    if (!(PartId{FileId{st.st_dev, st.st_ino}, birth_of(fd.get())} == id) || !claim(fd.get())) return false;
    // Removed while its lock is held: no download begins on it meanwhile.
    if (::unlink(part.c_str()) != 0) throw DrsError("cannot replace '" + part + "': " + system_message(errno));
    // The lock is released when fd closes on return.
    return true;
}

// "'a'", "'a' and 'b'".
std::string listed(const std::vector<std::string>& names) {
    std::string text;
    // Three names read "'a' and 'b' and 'c'".
    for (const std::string& name : names) text += (text.empty() ? "'" : " and '") + name + "'";
    return text;
}

[[noreturn]] void refuse(const std::string& target, const std::vector<std::string>& foreign,
                         const std::vector<std::string>& busy) {
    // With nothing busy, every refused name is foreign, so the message asks for them to be moved
    // away.
    if (busy.empty()) {
        throw DrsError("cannot fetch '" + target + "': " + listed(foreign) +
                       " hold files this program did not make, and are left alone; move them away to fetch it");
    }
    std::string why = listed(busy) + (busy.size() > 1 ? " are" : " is") + " being written by another download of it";
    if (!foreign.empty()) why += ", and " + listed(foreign) + " holds a file this program did not make";
    throw DrsError("cannot fetch '" + target + "': " + why);
}

}  // namespace

std::array<Slot, 2> slots_of(const std::string& target) {
    return {Slot{suffixed(target, ".part"), suffixed(target, ".part.state")},
            Slot{suffixed(target, ".brenvik.part"), suffixed(target, ".brenvik.part.state")}};
}

std::string descriptor_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

bool name_too_long(const std::string& target) { return target.size() - name_start(target) > name_max; }

std::string directory_of(const std::string& path) {
    const std::size_t start = name_start(path);
    // "dir/file" gives "dir/", slash kept; a bare "file" gives ".".
    return start == 0 ? "." : path.substr(0, start);
}

os::DirectoryLock lock_directory(const std::string& directory) {
    try {
        return os::DirectoryLock(directory);
    } catch (const os::LockTimeout& e) {
        throw DrsError(std::string("cannot lock '") + directory + "': " + e.what());
    }
}

// Only EWOULDBLOCK, a lock held elsewhere, makes this false.
bool claim(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK; }

Slot choose_slot(const std::string& target) {
    std::vector<std::string> foreign;
    std::vector<std::string> busy;
    for (const Slot& slot : slots_of(target)) {
        // A foreign mark rules the slot out, whatever its partial name holds.
        const PartMark found = read_mark(slot.mark);
        if (found.kind == PartMark::Kind::foreign) {
            foreign.push_back(slot.mark);
            continue;
        }
        struct stat st {};
        // With no partial file the slot is free, whether its mark is absent, a bare claim or names
        // a file now gone.
        if (::lstat(slot.part.c_str(), &st) != 0) {
            if (errno != ENOENT) throw DrsError("cannot examine '" + slot.part + "': " + system_message(errno));
        } else if (const PartId id{FileId{st.st_dev, st.st_ino}, birth_of(slot.part)};
                   !found.owns(id, st.st_size) || !only_ours(st)) {
            foreign.push_back(slot.part);
            continue;
        } else if (!take_over(slot.part, id)) {
            busy.push_back(slot.part);
            continue;
        }
        return slot;
    }
    // Reached only after each slot was recorded as foreign or busy, so the two lists hold at least
    // two names between them.
    refuse(target, foreign, busy);
}

}  // namespace brenvik::drs

#include "drs/part_file.h"

#include "drs/drs_error.h"
#include "os/directory_lock.h"
#include "os/file_io.h"
#include "util/digest.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

namespace brenvik::drs {

namespace {

std::string system_message(int error) { return std::generic_category().message(error); }

constexpr std::size_t name_max = NAME_MAX;
constexpr std::uint64_t writeback_step = 4 * 1024 * 1024;

struct Slot {
    std::string_view part;
    std::string_view mark;
};
// The usual partial name first; the second for when another file holds the first.
constexpr std::array<Slot, 2> slots{{{".part", ".part.state"}, {".brenvik.part", ".brenvik.part.state"}}};

std::size_t name_start(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? 0 : slash + 1;
}

std::string directory_of(const std::string& path) {
    const std::size_t start = name_start(path);
    return start == 0 ? "." : path.substr(0, start);
}

// "<target><suffix>", or, where that name would be too long, "<prefix>~<tag><suffix>" with a tag
// from the whole name, so a rerun finds its leftover again.
std::string suffixed(const std::string& target, std::string_view suffix) {
    const std::size_t start = name_start(target);
    const std::string_view name = std::string_view(target).substr(start);
    if (name.size() + suffix.size() <= name_max) return target + std::string(suffix);
    util::Digest md5("md5");
    md5.update(name.data(), name.size());
    const std::string tag = std::string("~").append(md5.hex(), 0, 16);
    std::string shortened = target.substr(0, start);
    shortened.append(name.substr(0, name_max - suffix.size() - tag.size()));
    shortened.append(tag).append(suffix);
    return shortened;
}

bool is_space_error(int error) { return error == ENOSPC || error == EDQUOT; }

bool absent(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// A partial file is made writable by its owner alone, and gets the mode the user's files get when
// it is put in place: 0666 less the umask, read once (the umask can only be read by setting it).
constexpr mode_t part_mode = 0644;
mode_t file_mode() {
    static const mode_t mode = [] {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        return static_cast<mode_t>(0666 & ~mask);
    }();
    return mode;
}

// Takes the lock that says a download is writing `fd`'s file, held as long as the file is open.
// False while another download holds it; true also where the file system has no such locks.
bool claim(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK; }

// The directory's lock; a wait for it that ends unanswered fails the download, naming it.
os::DirectoryLock lock_directory(const std::string& directory) {
    try {
        return os::DirectoryLock(directory);
    } catch (const os::LockTimeout& e) {
        throw DrsError(std::string("cannot lock '") + directory + "': " + e.what());
    }
}

// "'a'", "'a' and 'b'".
std::string listed(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "'" : " and '") + name + "'";
    return text;
}

}  // namespace

PartFile::PartFile(std::string target, std::string validator)
    : target_(std::move(target)), directory_(directory_of(target_)), validator_(std::move(validator)) {
    // Refused before anything is made: such a target could never be renamed into place.
    if (target_.size() - name_start(target_) > name_max) {
        throw DrsError("cannot create '" + target_ + "': " + system_message(ENAMETOOLONG));
    }
    const os::DirectoryLock lock = lock_directory(directory_);
    choose_slot();
    create();
}

PartFile::PartFile(PartFile&& other) noexcept
    : target_(std::move(other.target_)),
      directory_(std::move(other.directory_)),
      part_(std::move(other.part_)),
      mark_(std::move(other.mark_)),
      fd_(std::move(other.fd_)),
      id_(other.id_),
      born_(other.born_),
      mark_id_(other.mark_id_),
      written_(other.written_),
      validator_(std::move(other.validator_)),
      segments_(std::move(other.segments_)),
      unflushed_(other.unflushed_),
      logged_(other.logged_),
      resumed_(other.resumed_),
      settled_(std::exchange(other.settled_, true)) {}

PartFile::PartFile(std::string target, Resumed) : target_(std::move(target)), directory_(directory_of(target_)) {}

std::optional<PartFile> PartFile::leftover(const std::string& target) {
    if (target.size() - name_start(target) > name_max) return std::nullopt;
    // The usual case, a file never begun: neither partial name holds a file, which needs no lock
    // to see.
    if (absent(suffixed(target, slots[0].part)) && absent(suffixed(target, slots[1].part))) return std::nullopt;
    PartFile part(target, Resumed{});
    part.settled_ = true;  // nothing of ours to tidy until a file is open
    const os::DirectoryLock lock = lock_directory(part.directory_);
    // The slots in the order the constructor takes them: resume only what it would otherwise
    // replace, or what it would leave at the second name when it takes the first.
    bool first_free = false;
    for (const Slot& slot : slots) {
        const std::string path = suffixed(target, slot.part);
        const std::string mark_path = suffixed(target, slot.mark);
        const PartMark mark = read_mark(mark_path);
        if (mark.kind == PartMark::Kind::foreign) continue;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno != ENOENT) throw DrsError("cannot examine '" + path + "': " + system_message(errno));
            first_free = &slot == &slots[0];
            continue;
        }
        const PartId found{FileId{st.st_dev, st.st_ino}, birth_of(path)};
        if (!mark.owns(found, st.st_size) || !only_ours(st)) continue;
        // Not resumed: an empty file; a segmented one with a range beyond its end (a crash came
        // between a cut and its mark); one whose mark has no validator, which could not tell
        // whether the object changed since.
        const bool resumable =
            st.st_size > 0 && mark.validator.size() > 0 &&
            !(mark.segmented_total && mark.done.below(static_cast<std::uint64_t>(st.st_size)).empty());
        // The constructor replaces such a file, except at the second name when the first is free.
        const bool stays = &slot != &slots[0] && first_free;
        if (!resumable && !stays) return std::nullopt;
        const int append = mark.segmented_total ? 0 : O_APPEND;
        part.fd_.reset(::open(path.c_str(), O_WRONLY | append | O_NOFOLLOW | O_CLOEXEC));
        if (!part.fd_) throw DrsError("cannot open '" + path + "': " + system_message(errno));
        struct stat opened {};
        if (::fstat(part.fd_.get(), &opened) != 0) {
            throw DrsError("cannot examine '" + path + "': " + system_message(errno));
        }
        part.id_ = FileId{opened.st_dev, opened.st_ino};
        part.born_ = birth_of(part.fd_.get());
        if (!(part.part_id() == found)) return std::nullopt;  // replaced between the look and the open
        if (!claim(part.fd_.get())) continue;  // another download is writing it
        part.part_ = path;
        part.mark_ = mark_path;
        part.mark_id_ = mark.file;
        if (!resumable) {
            part.remove_if_ours();  // no clutter left beside the new partial file
            return std::nullopt;
        }
        part.written_ = static_cast<std::uint64_t>(opened.st_size);
        part.validator_ = mark.validator;
        if (mark.segmented_total) {
            part.segments_ = Segments{*mark.segmented_total, mark.done.below(part.written_)};
        }
        part.resumed_ = true;
        part.settled_ = false;
        return part;
    }
    return std::nullopt;
}

PartFile::~PartFile() {
    // Kept for a later attempt when it holds bytes; an empty one is only clutter.
    if (settled_ || size() > 0) return;
    try {
        const os::DirectoryLock lock = lock_directory(directory_);
        remove_if_ours();
    } catch (const DrsError&) {
        // Left for a later download to replace.
    }
}

// Picks the first partial name that is free or holds a leftover of ours that no download is
// writing, and removes the leftover.
void PartFile::choose_slot() {
    std::vector<std::string> foreign;
    std::vector<std::string> busy;
    for (const Slot& slot : slots) {
        const std::string part = suffixed(target_, slot.part);
        const std::string mark = suffixed(target_, slot.mark);
        const PartMark found = read_mark(mark);
        if (found.kind == PartMark::Kind::foreign) {
            foreign.push_back(mark);
            continue;
        }
        struct stat st {};
        if (::lstat(part.c_str(), &st) != 0) {
            if (errno != ENOENT) throw DrsError("cannot examine '" + part + "': " + system_message(errno));
        } else if (const PartId id{FileId{st.st_dev, st.st_ino}, birth_of(part)};
                   !found.owns(id, st.st_size) || !only_ours(st)) {
            foreign.push_back(part);
            continue;
        } else if (!take_over(part, id)) {
            busy.push_back(part);
            continue;
        }
        part_ = part;
        mark_ = mark;
        return;
    }
    if (busy.empty()) {
        throw DrsError("cannot fetch '" + target_ + "': " + listed(foreign) +
                       " hold files this program did not make, and are left alone; move them away to fetch it");
    }
    std::string why = listed(busy) + (busy.size() > 1 ? " are" : " is") + " being written by another download of it";
    if (!foreign.empty()) why += ", and " + listed(foreign) + " holds a file this program did not make";
    throw DrsError("cannot fetch '" + target_ + "': " + why);
}

// Removes the leftover `id` at `part` unless a download is writing it (false then).
bool PartFile::take_over(const std::string& part, const PartId& id) {
    const os::Fd fd(::open(part.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) throw DrsError("cannot replace '" + part + "': " + system_message(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw DrsError("cannot examine '" + part + "': " + system_message(errno));
    if (!(PartId{FileId{st.st_dev, st.st_ino}, birth_of(fd.get())} == id) || !claim(fd.get())) return false;
    // Removed while its lock is held: no download begins on it meanwhile.
    if (::unlink(part.c_str()) != 0) throw DrsError("cannot replace '" + part + "': " + system_message(errno));
    return true;
}

// The mark comes first, so that no partial file of ours ever exists unmarked.
void PartFile::create() {
    MarkWriter mark(mark_);
    try {
        fd_.reset(::open(part_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, part_mode));
        if (!fd_) throw DrsError("cannot create '" + part_ + "': " + system_message(errno));
        struct stat st {};
        if (::fstat(fd_.get(), &st) != 0) throw DrsError("cannot examine '" + part_ + "': " + system_message(errno));
        id_ = FileId{st.st_dev, st.st_ino};
        born_ = birth_of(fd_.get());
        if (!claim(fd_.get())) throw DrsError("'" + part_ + "' is being written by another download of it");
        mark.name_part(part_id(), validator_);
        mark_id_ = mark.id();
    } catch (const DrsError&) {
        if (fd_) ::unlink(part_.c_str());
        fd_.reset();
        ::unlink(mark_.c_str());
        throw;
    }
}

// With the directory locked: the partial file and its mark go, if they are still ours.
void PartFile::remove_if_ours() {
    settled_ = true;
    if (file_id(part_) == id_) ::unlink(part_.c_str());
    remove_mark();
    fd_.reset();
}

// Only the mark this download made or took: whatever else holds its name is left alone.
void PartFile::remove_mark() {
    if (mark_id_ && file_id(mark_) == mark_id_) ::unlink(mark_.c_str());
    mark_id_.reset();
}

// Puts `text` in place of the mark, whole, while the name holds our own mark; once another file
// has taken the name (a row's file called so) the download goes on without one.
void PartFile::replace_mark(const std::string& text) {
    if (!mark_id_) return;
    NewMark mark(mark_, text);
    const os::DirectoryLock lock = lock_directory(directory_);
    mark_id_ = mark.put_over(*mark_id_);
}

void PartFile::write(const char* data, std::size_t size) { put(data, size, std::nullopt); }

void PartFile::write_at(std::uint64_t offset, const char* data, std::size_t size) { put(data, size, offset); }

void PartFile::put(const char* data, std::size_t size, std::optional<std::uint64_t> offset) {
    if (!fd_) throw std::logic_error("PartFile: a write after commit");
    const std::string_view bytes(data, size);
    const os::Written written = offset ? os::write_all_at(fd_.get(), bytes, *offset) : os::write_all(fd_.get(), bytes);
    written_ += written.count;
    if (!written) fail_write(written.error);
    // Segments are flushed before they are recorded: written out as they come, so that the flush
    // finds little left and the transfers it holds up hardly wait.
    if (offset && (unflushed_ += size) >= writeback_step) {
        os::start_writeback(fd_.get());
        unflushed_ = 0;
    }
}

void PartFile::fail_write(int error) {
    if (is_space_error(error)) {
        const os::DirectoryLock lock = lock_directory(directory_);
        remove_if_ours();
        throw DrsError("cannot write '" + part_ + "': " + system_message(error) +
                       "; it was removed to free the space (the file is fetched whole next time)");
    }
    throw DrsError("cannot write '" + part_ + "': " + system_message(error));
}

void PartFile::begin_segments(std::uint64_t total) {
    if (!fd_ || segments_) throw std::logic_error("PartFile::begin_segments twice or after commit");
    // Marked first: from the first byte at an offset on, the file's length says nothing of its
    // bytes. What was written from the first byte on is complete.
    RangeSet held;
    held.add({0, written_});
    replace_mark(segmented_mark_text(part_id(), total, validator_, held));
    segments_ = Segments{total, held};
    // A leftover opened to append would put every write at its end, whatever the offset.
    const int flags = ::fcntl(fd_.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd_.get(), F_SETFL, flags & ~O_APPEND) != 0) {
        throw DrsError("cannot write '" + part_ + "': " + system_message(errno));
    }
    if (total == 0) return;
    // Where the file system can't reserve space, the file simply grows as it is written.
    if (::fallocate(fd_.get(), 0, 0, static_cast<off_t>(total)) != 0 && errno != EOPNOTSUPP && errno != ENOSYS) {
        fail_write(errno);
    }
}

void PartFile::record_done(const std::vector<ByteRange>& ranges) {
    if (!segments_ || ranges.empty() || !fd_) return;  // no fd: removed for a full disk
    if (::fdatasync(fd_.get()) != 0) throw DrsError("cannot write '" + part_ + "': " + system_message(errno));
    for (const ByteRange& r : ranges) segments_->done.add(r);
    // A long download's log of ranges is folded into the few ranges it comes to now and then.
    constexpr std::size_t longest_log = 64 * 1024;
    logged_ += ranges.size();
    if (logged_ * 48 < longest_log) {
        if (mark_id_ && !append_done(mark_, *mark_id_, ranges)) mark_id_.reset();
        return;
    }
    replace_mark(segmented_mark_text(part_id(), segments_->total, validator_, segments_->done));
    logged_ = 0;
}

void PartFile::keep_prefix() {
    if (!segments_) return;
    const std::uint64_t prefix = segments_->done.prefix_end();
    RangeSet kept;
    kept.add({0, prefix});
    // Claims only the beginning, then holds only it, then stops being segmented.
    replace_mark(segmented_mark_text(part_id(), segments_->total, validator_, kept));
    if (::ftruncate(fd_.get(), static_cast<off_t>(prefix)) != 0 ||
        ::lseek(fd_.get(), static_cast<off_t>(prefix), SEEK_SET) < 0) {
        throw DrsError("cannot cut '" + part_ + "': " + system_message(errno));
    }
    replace_mark(mark_text(part_id(), validator_));
    segments_.reset();
    written_ = prefix;
}

void PartFile::restart() {
    if (!fd_) throw std::logic_error("PartFile::restart after commit");
    // Emptied before the mark forgets its ranges: none of them is then held.
    if (::ftruncate(fd_.get(), 0) != 0 || ::lseek(fd_.get(), 0, SEEK_SET) < 0) {
        throw DrsError("cannot empty '" + part_ + "': " + system_message(errno));
    }
    written_ = 0;
    resumed_ = false;
    if (segments_) {
        replace_mark(mark_text(part_id(), ""));
        segments_.reset();
        validator_.clear();
        return;
    }
    set_validator("");
}

void PartFile::discard() {
    if (settled_) return;
    const os::DirectoryLock lock = lock_directory(directory_);
    remove_if_ours();
}

os::Fd PartFile::open_to_read() const {
    os::Fd in(::open(part_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in) throw DrsError("cannot read '" + part_ + "': " + system_message(errno));
    return in;
}

void PartFile::set_validator(const std::string& validator) {
    if (validator == validator_) return;
    replace_mark(mark_text(part_id(), validator));
    validator_ = validator;
}

bool PartFile::commit(Existing existing) {
    if (!fd_) throw std::logic_error("PartFile::commit twice");
    // The file stays locked through a second descriptor until it is renamed: no other download
    // takes it over for a leftover once it is closed.
    const os::Fd held(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
    // close can be the first to report a failed write (network file systems, quotas).
    if (::close(fd_.release()) != 0) {
        const int error = errno;
        throw DrsError("cannot write '" + part_ + "': " + system_message(error));
    }
    // Something that is not this program (nothing of ours takes over a locked file) may have put
    // another file at the partial name; renaming that one would give the target unchecked bytes.
    const os::DirectoryLock lock = lock_directory(directory_);
    if (file_id(part_) != id_) {
        settled_ = true;
        throw DrsError("'" + part_ + "' was replaced by another download of '" + target_ +
                       "' while it was written; the target is left as it was");
    }
    if (existing == Existing::keep && file_id(target_)) return false;
    put_in_place(held.get());
    settled_ = true;
    remove_mark();
    return true;
}

// Renames the partial file `fd` over the target, which gets the mode of a fresh file under the
// current umask whichever run made it: narrowed before the rename, so that it is never shown with
// more than that, and widened after it, so that a partial file never holds a mode others may write
// (not ours for a later run). A rename that fails leaves the partial file's mode as it was.
void PartFile::put_in_place(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw DrsError("cannot examine '" + part_ + "': " + system_message(errno));
    const mode_t made = st.st_mode & 07777;
    const mode_t narrowed = made & file_mode();
    if (narrowed != made && ::fchmod(fd, narrowed) != 0) {
        throw DrsError("cannot write '" + part_ + "': " + system_message(errno));
    }
    if (std::rename(part_.c_str(), target_.c_str()) != 0) {
        const int error = errno;
        if (narrowed != made) ::fchmod(fd, made);
        throw DrsError("cannot rename '" + part_ + "' to '" + target_ + "': " + system_message(error));
    }
    if (narrowed != file_mode() && ::fchmod(fd, file_mode()) != 0) {
        throw DrsError("cannot write '" + target_ + "': " + system_message(errno));
    }
}

void rethrow_naming_what_is_kept(const net::Failure& failure, const PartFile* part) {
    if (!part || part->size() == 0) throw;
    throw DrsError(std::string(failure.what()) + " (what arrived is kept in '" + part->path() + "')", failure.remedy(),
                   failure.retry_after());
}

}  // namespace brenvik::drs

#include "drs/part_file.h"

#include "drs/drs_error.h"
#include "drs/part_slots.h"
#include "drs/resume_policy.h"
#include "os/directory_lock.h"
#include "os/file_io.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

namespace brenvik::drs {

namespace {

std::string system_message(int error) { return std::generic_category().message(error); }

constexpr std::uint64_t writeback_step = 4 * 1024 * 1024;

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

}  // namespace

PartFile::PartFile(std::string target, std::string validator)
    : target_(std::move(target)), directory_(directory_of(target_)), validator_(std::move(validator)) {
    // Refused before anything is made: such a target could never be renamed into place.
    if (name_too_long(target_)) throw DrsError("cannot create '" + target_ + "': " + system_message(ENAMETOOLONG));
    const os::DirectoryLock lock = lock_directory(directory_);
    const Slot slot = choose_slot(target_);
    part_ = slot.part;
    mark_ = slot.mark;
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
      reserved_(other.reserved_),
      validator_(std::move(other.validator_)),
      segments_(std::move(other.segments_)),
      unflushed_(other.unflushed_),
      logged_(other.logged_),
      resumed_(other.resumed_),
      unnamed_(other.unnamed_),
      settled_(std::exchange(other.settled_, true)) {}

PartFile::PartFile(std::string target, Resumed) : target_(std::move(target)), directory_(directory_of(target_)) {}

std::optional<PartFile> PartFile::leftover(const std::string& target, std::optional<std::uint64_t> total,
                                           Resume how) {
    if (name_too_long(target)) return std::nullopt;
    const std::array<Slot, 2> slots = slots_of(target);
    // The usual case, a file never begun: neither partial name holds a file, which needs no lock
    // to see.
    if (absent(slots[0].part) && absent(slots[1].part)) return std::nullopt;
    std::optional<PartFile> part = find_leftover(target, slots, total, how);
    // Fetched over one connection: from its complete beginning on.
    if (part && how == Resume::in_order) part->keep_prefix();
    return part;
}

// With the directory locked, the slots in the order the constructor takes them: resume only what
// it would otherwise replace, or what it would leave at the second name when it takes the first.
std::optional<PartFile> PartFile::find_leftover(const std::string& target, const std::array<Slot, 2>& slots,
                                                std::optional<std::uint64_t> total, Resume how) {
    PartFile part(target, Resumed{});
    part.settled_ = true;  // nothing of ours to tidy until a file is open
    const os::DirectoryLock lock = lock_directory(part.directory_);
    bool first_free = false;
    for (const Slot& slot : slots) {
        const PartMark mark = read_mark(slot.mark);
        if (mark.kind == PartMark::Kind::foreign) continue;
        struct stat st {};
        if (::lstat(slot.part.c_str(), &st) != 0) {
            if (errno != ENOENT) throw DrsError("cannot examine '" + slot.part + "': " + system_message(errno));
            first_free = &slot == &slots[0];
            continue;
        }
        const PartId found{FileId{st.st_dev, st.st_ino}, birth_of(slot.part)};
        if (!mark.owns(found, st.st_size) || !only_ours(st)) continue;
        Verdict verdict = judge_leftover(mark, static_cast<std::uint64_t>(st.st_size), total, how);
        if (verdict.kind == Verdict::Kind::leave) {
            // The constructor replaces it, except at the second name when the first is free.
            if (&slot == &slots[0] || !first_free) return std::nullopt;
            verdict.kind = Verdict::Kind::remove;
        }
        const Opened opened = part.open_leftover(slot, found, mark.file);
        if (opened == Opened::replaced) return std::nullopt;
        if (opened == Opened::busy) continue;
        if (verdict.kind == Verdict::Kind::remove) {
            part.remove_if_ours();  // no clutter left beside the new partial file
            return std::nullopt;
        }
        if (mark.segmented_total) part.segments_ = Segments{*mark.segmented_total, std::move(verdict.kept)};
        part.validator_ = mark.validator;
        part.resumed_ = true;
        part.settled_ = false;
        return part;
    }
    return std::nullopt;
}

// Opens the leftover `found` at `slot`, with its mark `mark`, to write to, and takes its lock.
PartFile::Opened PartFile::open_leftover(const Slot& slot, const PartId& found, const FileId& mark) {
    const std::string& path = slot.part;
    fd_.reset(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd_) throw DrsError("cannot open '" + path + "': " + system_message(errno));
    struct stat opened {};
    if (::fstat(fd_.get(), &opened) != 0) throw DrsError("cannot examine '" + path + "': " + system_message(errno));
    id_ = FileId{opened.st_dev, opened.st_ino};
    born_ = birth_of(fd_.get());
    if (!(part_id() == found)) return Opened::replaced;  // between the look and the open
    if (!claim(fd_.get())) return Opened::busy;
    part_ = slot.part;
    mark_ = slot.mark;
    mark_id_ = mark;
    written_ = static_cast<std::uint64_t>(opened.st_size);
    return Opened::ours;
}

PartFile::~PartFile() {
    // Kept for a later attempt when it holds bytes; an empty one is only clutter. One without a
    // name goes with its descriptor.
    if (settled_ || unnamed_ || size() > 0) return;
    try {
        const os::DirectoryLock lock = lock_directory(directory_);
        remove_if_ours();
    } catch (const DrsError&) {
        // Left for a later download to replace.
    }
}

// The mark comes first, so that no partial file of ours ever exists unmarked. An unnamed file of
// ours already open takes the partial name in place of a new one, with the mode a new one gets.
void PartFile::create(os::Fd unnamed) {
    MarkWriter mark(mark_);
    bool named = false;
    try {
        if (unnamed) {
            fd_ = std::move(unnamed);
            const std::string source = descriptor_path(fd_.get());
            if (::fchmod(fd_.get(), part_mode & file_mode()) != 0 ||
                ::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, part_.c_str(), AT_SYMLINK_FOLLOW) != 0) {
                throw DrsError("cannot create '" + part_ + "': " + system_message(errno));
            }
        } else {
            fd_.reset(::open(part_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, part_mode));
            if (!fd_) throw DrsError("cannot create '" + part_ + "': " + system_message(errno));
        }
        named = true;
        struct stat st {};
        if (::fstat(fd_.get(), &st) != 0) throw DrsError("cannot examine '" + part_ + "': " + system_message(errno));
        id_ = FileId{st.st_dev, st.st_ino};
        born_ = birth_of(fd_.get());
        if (!claim(fd_.get())) throw DrsError("'" + part_ + "' is being written by another download of it");
        mark.name_part(part_id(), validator_);
        mark_id_ = mark.id();
    } catch (const DrsError&) {
        if (named) ::unlink(part_.c_str());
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

void PartFile::write(const char* data, std::size_t size) { put(data, size, written_); }

void PartFile::write_at(std::uint64_t offset, const char* data, std::size_t size) {
    put(data, size, offset);
    // Segments are flushed before they are recorded: written out as they come, so that the flush
    // finds little left and the transfers it holds up hardly wait.
    if ((unflushed_ += size) >= writeback_step) {
        os::start_writeback(fd_.get());
        unflushed_ = 0;
    }
}

// Every write is at an offset: a file written from its first byte on, at its end.
void PartFile::put(const char* data, std::size_t size, std::uint64_t offset) {
    if (!fd_) throw std::logic_error("PartFile: a write after commit");
    const os::Written written = os::write_all_at(fd_.get(), std::string_view(data, size), offset);
    written_ += written.count;
    if (!written) fail_write(written.error);
}

void PartFile::fail_write(int error) {
    if (unnamed_) {
        fd_.reset();  // and its space with it
        settled_ = true;
        throw DrsError("cannot write '" + target_ + "': " + system_message(error));
    }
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
    reserve_space(total, os::Length::extended);
}

void PartFile::mark_done(const std::vector<ByteRange>& ranges) {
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
    if (::ftruncate(fd_.get(), static_cast<off_t>(prefix)) != 0) {
        throw DrsError("cannot cut '" + part_ + "': " + system_message(errno));
    }
    replace_mark(mark_text(part_id(), validator_));
    segments_.reset();
    written_ = prefix;
    reserved_ = 0;
}

void PartFile::restart(const std::string& validator) {
    if (!fd_) throw std::logic_error("PartFile::restart after commit");
    // Emptied before the mark forgets its ranges: none of them is then held.
    if (::ftruncate(fd_.get(), 0) != 0) throw DrsError("cannot empty '" + part_ + "': " + system_message(errno));
    written_ = 0;
    reserved_ = 0;  // the cut gave the space back
    resumed_ = false;
    // One mark in place of the old, with the new version: never one without it.
    if (segments_ || validator != validator_) replace_mark(mark_text(part_id(), validator));
    segments_.reset();
    validator_ = validator;
}

void PartFile::discard() {
    if (unnamed_) {
        settled_ = true;
        fd_.reset();
    }
    if (settled_) return;
    const os::DirectoryLock lock = lock_directory(directory_);
    remove_if_ours();
}

RangeSet PartFile::held() const {
    if (segments_) return segments_->done;
    RangeSet from_start;
    from_start.add({0, written_});
    return from_start;
}

os::Fd PartFile::open_to_read() const {
    const std::string path = unnamed_ ? descriptor_path(fd_.get()) : part_;
    os::Fd in(::open(path.c_str(), O_RDONLY | (unnamed_ ? 0 : O_NOFOLLOW) | O_CLOEXEC));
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
    if (unnamed_) return link_in_place(existing);
    if (reserved_ > written_ && !segments_) give_back_unused(written_);  // a body shorter than the record said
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

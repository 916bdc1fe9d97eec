#pragma once

#include "drs/part_mark.h"
#include "drs/part_slots.h"
#include "drs/resume_policy.h"
#include "net/retry.h"
#include "os/fd.h"
#include "os/reserve.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace brenvik::drs {

// What commit does when a file is already at the target.
enum class Existing { replace, keep };

// The file a download streams into, beside its target: "<target>.part", with the mark that makes
// it ours at "<target>.part.state". Only a partial file its mark names is ever removed or reused,
// and only one of the running user's that no one else may write, with a mark of the same kind;
// when another file holds the name (a user's own "x.part", a link someone planted), it is left
// alone and the download uses "<target>.brenvik.part" instead. A name too long for a suffix keeps
// a prefix of itself and a digest of the whole ("<prefix>~<16 hex digits><suffix>").
//
// The partial file is locked (flock) while a download writes it: another download of the same
// target (a second run, a row listed twice) never resumes or replaces it, and takes the other
// partial name. The mark is written only while its name still holds the mark this download made,
// and replaced whole; once another file has taken its name, the download goes on without one.
//
// commit() renames it over the target. Without a commit it stays, holding what was written, and
// the target is untouched; a partial file that got no byte, or whose write found the disk full,
// is removed with its mark.
//
// A file whose whole body is at hand before anything is written (unnamed()) has no name, mark or
// lock at all until commit() links it in place: no one sees it before it is complete, and a crash
// leaves nothing of it.
class PartFile {
public:
    // Creates the partial file afresh (a leftover of ours is replaced, never written through),
    // its mark holding `validator` (see validator()). Throws DrsError naming the files when
    // neither partial name is free for us (held by files we did not make, or being written by
    // other downloads), or the file can't be made.
    explicit PartFile(std::string target, std::string validator = {});

    // The partial file of ours that an earlier attempt or run left for `target`, with what of it
    // judge_leftover (resume_policy.h) keeps for a file of `total` bytes fetched `how`: at the
    // slot a new partial file would take, or at the second name when the first is free. In order,
    // a segmented one is cut to its complete beginning, and written on from its end; in ranges, it
    // keeps the ranges held(). Absent when there is none; one that can't be kept is removed, or
    // left for the constructor to replace (never at the second name, which a new partial file at
    // the first would leave for good). One that another download is writing is never a leftover.
    // Throws DrsError as the constructor does.
    static std::optional<PartFile> leftover(const std::string& target, std::optional<std::uint64_t> total = std::nullopt,
                                            Resume how = Resume::in_order);

    // A file for `target` made without a name in its directory (O_TMPFILE), with the mode a new
    // file gets under the umask, for a body that is whole already: written, then commit() gives it
    // the target's name where none is there; where a file is there, it takes the partial name and
    // mark of the constructor first, and is then renamed over it or, kept, stays there. Dropped
    // uncommitted, it is gone. Absent where it can't be made (a file system without such files,
    // no /proc, a name too long): the caller then takes the constructor, which says why.
    static std::optional<PartFile> unnamed(std::string target, std::string validator);

    PartFile(PartFile&& other) noexcept;
    PartFile& operator=(PartFile&&) = delete;
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;
    ~PartFile();

    // Writes all of `data` at the end of what was written from the first byte on (retried on short
    // writes). Throws DrsError
    // naming the file when the system refuses (a full disk, a file too large); on a full disk or
    // an exhausted quota the partial file is removed first, since its space is what is missing.
    void write(const char* data, std::size_t size);

    // Closes the file and renames it over the target; a target that is a symbolic link is
    // replaced, not followed. With Existing::keep and a file at the target, nothing is renamed
    // and false is returned (the partial file stays). Throws DrsError naming the files, also when
    // the partial name no longer holds this file (something else replaced it): the target is then
    // left as it was, never given bytes nobody has checked.
    bool commit(Existing existing = Existing::replace);

    // Empties the file, to be written again from its first byte with the version `validator`
    // names (see validator()), which the mark then holds in place of the old one.
    void restart(const std::string& validator);
    // Removes the file and its mark: what it holds is not to be resumed.
    void discard();
    // The file opened anew for reading. Throws DrsError naming it.
    os::Fd open_to_read() const;

    // What the server called the version of the object held (its ETag, else its Last-Modified),
    // as recorded in the mark; empty if unknown. set_validator records a new one.
    const std::string& validator() const { return validator_; }
    void set_validator(const std::string& validator);

    // A partial file written out of order, over several connections: the file's size, and the
    // ranges recorded complete. Absent for one written from its first byte on.
    struct Segments {
        std::uint64_t total = 0;
        RangeSet done;
    };
    const std::optional<Segments>& segments() const { return segments_; }

    // Reserves on the disk the space a file of `total` bytes still lacks, where the file system
    // can (one that can't is no error): the file's length stays what it holds, so no reserved
    // byte ever passes for a downloaded one, and writes up to `total` can't find the disk full.
    // Once per file: a second call for no more than that does nothing. Throws DrsError naming the
    // file, the space it needs and the space free when the disk refuses; what was reserved of it
    // is given back, and a partial file that holds no byte is removed (one holding an earlier
    // run's bytes stays for a later run). A body that turns out shorter gives the rest back at
    // commit().
    void reserve(std::uint64_t total);

    // Makes a partial file a segmented one of `total` bytes, its bytes so far the first complete
    // range: recorded in the mark before any byte is written out of order, then its space is
    // reserved as reserve() does, the file made `total` bytes long (its mark, not its length,
    // says what it holds). Throws DrsError naming the file as reserve() does.
    void begin_segments(std::uint64_t total);
    // Writes all of `data` at `offset` of a segmented partial file. Throws as write does.
    void write_at(std::uint64_t offset, const char* data, std::size_t size);
    // Records `ranges` complete, once their bytes are on the disk (flushed first), so that no
    // crash leaves a range recorded that the file does not hold. Throws DrsError naming the file.
    void mark_done(const std::vector<ByteRange>& ranges);
    // The partial file's name; empty for a file that has none yet (unnamed()).
    const std::string& path() const { return part_; }
    // Bytes held: written from the first on, or of a segmented file, recorded complete.
    std::uint64_t size() const { return segments_ ? segments_->done.covered() : written_; }
    // The ranges of the file it holds: those recorded complete, or its first size() bytes.
    RangeSet held() const;
    // Whether it holds bytes of an earlier attempt or run (leftover(), and no restart() since).
    bool resumed() const { return resumed_; }

private:
    struct Resumed {};
    enum class Opened { ours, replaced, busy };
    PartFile(std::string target, Resumed);
    static std::optional<PartFile> find_leftover(const std::string& target, const std::array<Slot, 2>& slots,
                                                 std::optional<std::uint64_t> total, Resume how);
    Opened open_leftover(const Slot& slot, const PartId& found, const FileId& mark);
    // Turns a segmented partial file into one written from its first byte on: cut to its
    // complete beginning. Every step leaves a mark that claims no byte the file does not hold.
    void keep_prefix();
    void put_in_place(int fd);
    bool link_in_place(Existing existing);
    bool settle_in_place();
    void take_a_partial_name();
    PartId part_id() const { return PartId{id_, born_}; }
    void create(os::Fd unnamed = {});
    void remove_if_ours();
    void remove_mark();
    void replace_mark(const std::string& text);
    void put(const char* data, std::size_t size, std::uint64_t offset);
    [[noreturn]] void fail_write(int error);
    void reserve_space(std::uint64_t total, os::Length length);
    [[noreturn]] void fail_reserve(int error, std::uint64_t total);
    void give_back_unused(std::optional<std::uint64_t> length);

    std::string target_;
    std::string directory_;
    std::string part_;
    std::string mark_;
    os::Fd fd_;
    FileId id_;
    std::optional<Birth> born_;  // of the partial file, where the file system keeps it
    std::optional<FileId> mark_id_;  // our mark as last written; none once another file took its name
    std::uint64_t written_ = 0;
    std::uint64_t reserved_ = 0;  // reserve()d up to here, perhaps past the file's end
    std::string validator_;
    std::optional<Segments> segments_;
    std::uint64_t unflushed_ = 0;  // written at offsets since the disk was last told to write out
    std::size_t logged_ = 0;  // ranges appended to the mark since it was last written whole
    bool resumed_ = false;
    bool unnamed_ = false;  // made by unnamed() and not yet given a name
    bool settled_ = false;  // committed, removed or moved from: nothing left to tidy
};

// Called while `failure` is handled: when `part` holds bytes, throws it again as a DrsError (the
// same remedy and Retry-After) that says where they are kept; otherwise rethrows it as it is.
[[noreturn]] void rethrow_naming_what_is_kept(const net::Failure& failure, const PartFile* part);

}  // namespace brenvik::drs

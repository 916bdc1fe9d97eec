#pragma once

#include "drs/byte_ranges.h"
#include "os/fd.h"

#include <cstdint>
#include <vector>

#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace brenvik::drs {

// Which file a name refers to.
struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileId&) const = default;
};

// The file at `path` itself (a link is not followed); absent if there is none.
std::optional<FileId> file_id(const std::string& path);

// Whether the file `st` describes can be a partial file or a mark of ours: a regular file of the
// running user that no one else may write. Whatever a mark says, another user could have made or
// changed anything else.
bool only_ours(const struct stat& st);

// When a file was made (statx's birth time). A removed file's inode number goes to the next file
// made, on some file systems at once; the birth time tells the two apart.
struct Birth {
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
    bool operator==(const Birth&) const = default;
};

// The birth time of the open file `fd`, or of the file at `path` itself; absent where the file
// system keeps none (or the file is gone).
std::optional<Birth> birth_of(int fd);
std::optional<Birth> birth_of(const std::string& path);

// A partial file as its mark names it: its inode, and when it was made.
struct PartId {
    FileId file;
    std::optional<Birth> born;
    bool operator==(const PartId&) const = default;
};

// The mark beside a partial download that says it is this program's own: a small text file that
// names the partial file by device, inode and birth time. Only a file the mark names may be removed or reused;
// the mark stays behind when the finished file is renamed into place, so it never travels with it.
struct PartMark {
    enum class Kind {
        absent,   // no file at the mark's name
        foreign,  // a file that is not a mark of ours: the name is not ours to use
        claimed,  // ours, written before its partial file existed (which is then empty, or absent)
        // ours, naming `part`; one without a birth time (a file system that keeps none, or an
        // earlier version's mark) names only a file without one
        names,
    };
    Kind kind = Kind::absent;
    FileId file;  // the mark itself
    PartId part;
    // What the server called the version of the object the partial file holds (its ETag, else its
    // Last-Modified); empty if unknown.
    std::string validator;
    // A partial file written out of order, over several connections: the whole file's size, and
    // the ranges recorded complete (only those hold the file's bytes; the rest may be holes).
    std::optional<std::uint64_t> segmented_total;
    RangeSet done;

    // Whether the file `id` (of `size` bytes) at the partial name is the one this mark stands for.
    bool owns(const PartId& id, off_t size) const;
};

// Reads the mark at `path` (what each text reads as: part_mark_test.cpp). A link, a directory, a
// file without the mark's first line, one the running user may not read, and one another user
// owns or may write (its group or anyone) are foreign: such a mark proves nothing. Throws
// DrsError if it can't be examined.
PartMark read_mark(const std::string& path);

// The text of a mark naming `part` with `validator` (one that is too long or holds a control
// character is not kept), for a partial file written from its first byte on.
std::string mark_text(const PartId& part, const std::string& validator);
// ... for a segmented partial file of `total` bytes, whose complete ranges are `done`.
std::string segmented_mark_text(const PartId& part, std::uint64_t total, const std::string& validator,
                                const RangeSet& done);

// A mark to take the place of the one at `path` whole: written under a temporary name beside it,
// so that a crash leaves the old mark or the new one, never a mix nor one cut short. Dropped
// without put_over, the temporary file goes. Throws DrsError naming the path.
class NewMark {
public:
    NewMark(std::string path, const std::string& text);
    NewMark(const NewMark&) = delete;
    NewMark& operator=(const NewMark&) = delete;
    ~NewMark();

    // Renames it over the mark at `path` if that is still `current` (our own mark; another file
    // may have taken the name), and returns what the name then holds. Nothing when the name holds
    // another file, which is left as it is. To be called with the directory locked.
    std::optional<FileId> put_over(const FileId& current);

private:
    std::string path_;
    std::string temporary_;
};

// Adds `ranges` to the complete ranges of the segmented mark `mark` at `path`, one appended line
// each: a line a crash cuts short is not read back. False, and nothing written, when the name
// holds another file. Throws DrsError naming the path.
bool append_done(const std::string& path, const FileId& mark, const std::vector<ByteRange>& ranges);

// The exclusive claim of a partial name: a new mark at `path` (a mark of ours already there is
// replaced), made before the partial file and holding only the first line, so that it owns no
// file with bytes. name_part completes it once the partial file exists, before any byte is
// written: the file and the validator of what it is to hold (as mark_text keeps it) in one write,
// so that no mark names a file with bytes without its validator. Every later mark of that file
// replaces it whole (NewMark), or appends ranges to it (append_done). Throws DrsError naming the
// path.
class MarkWriter {
public:
    explicit MarkWriter(const std::string& path);
    void name_part(const PartId& part, const std::string& validator);
    // The mark file made.
    const FileId& id() const { return id_; }

private:
    std::string path_;
    os::Fd fd_;
    FileId id_;
};

}  // namespace brenvik::drs

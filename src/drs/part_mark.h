#pragma once

#include "drs/byte_ranges.h"
#include "os/fd.h"

#include <cstdint>
#include <vector>

#include <optional>
#include <string>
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

// The mark beside a partial download that says it is this program's own: a small text file that
// names the partial file by device and inode. Only a file the mark names may be removed or reused;
// the mark stays behind when the finished file is renamed into place, so it never travels with it.
struct PartMark {
    enum class Kind {
        absent,   // no file at the mark's name
        foreign,  // a file that is not a mark of ours: the name is not ours to use
        claimed,  // ours, written before its partial file existed (which is then empty, or absent)
        names,    // ours, naming `part`
    };
    Kind kind = Kind::absent;
    FileId part;
    // What the server called the version of the object the partial file holds (its ETag, else its
    // Last-Modified); empty if unknown.
    std::string validator;
    // A partial file written out of order, over several connections: the whole file's size, and
    // the ranges recorded complete (only those hold the file's bytes; the rest may be holes).
    std::optional<std::uint64_t> segmented_total;
    RangeSet done;

    // Whether the file `id` (of `size` bytes) at the partial name is the one this mark stands for.
    bool owns(const FileId& id, off_t size) const;
};

// Reads the mark at `path`. A link, a directory or a file without the mark's first line is
// foreign. Throws DrsError if it can't be examined.
PartMark read_mark(const std::string& path);

// Records `validator` in the mark at `path`, which names `part`, in place of any validator before
// (empty: none). The mark never stops naming its file on the way, so a crash leaves it ours. A
// validator that is too long or holds a control character is not kept. Throws DrsError naming
// the path.
void write_validator(const std::string& path, const FileId& part, const std::string& validator);

// Replaces the mark at `path` whole (a crash leaves the old mark or the new one, never a mix) by
// one naming `part` as a segmented partial file of `total` bytes, with `validator` and the ranges
// in `done`. Throws DrsError naming the path.
void write_segmented_mark(const std::string& path, const FileId& part, std::uint64_t total,
                          const std::string& validator, const RangeSet& done);

// Adds `ranges` to the complete ranges of the segmented mark at `path`, one appended line each:
// a line a crash cuts short is not read back. Throws DrsError naming the path.
void append_done(const std::string& path, const std::vector<ByteRange>& ranges);

// Claims a partial name: makes a new mark at `path` (a mark of ours already there is replaced),
// to be completed with name_part once the partial file exists, with the validator of what it is to
// hold (as write_validator keeps it). Throws DrsError naming the path.
class MarkWriter {
public:
    explicit MarkWriter(const std::string& path);
    void name_part(const FileId& part, const std::string& validator = {});

private:
    std::string path_;
    os::Fd fd_;
};

}  // namespace brenvik::drs

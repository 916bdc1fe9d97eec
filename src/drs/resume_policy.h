#pragma once

#include "drs/byte_ranges.h"
#include "drs/part_mark.h"

#include <cstdint>
#include <optional>

namespace brenvik::drs {

// How the rest of a file is fetched: over one connection, on from the end of its complete
// beginning; or in byte ranges over several.
enum class Resume { in_order, in_ranges };

// What becomes of a partial file of ours that an earlier attempt or run left.
struct Verdict {
    enum class Kind {
        leave,   // not worth resuming: left where it is, for a new partial file to replace
        remove,  // of no use to this download: removed at once
        resume,  // resumed, keeping `kept`
    };
    Kind kind = Kind::leave;
    // The bytes of the file it keeps: for Resume::in_order a beginning, to be cut to where a
    // segmented file holds no more.
    RangeSet kept;
};

// The one rule of what of a leftover may be resumed: one of `size` bytes whose mark is `mark`,
// for a download of a file of `total` bytes (if known; Resume::in_ranges needs it) fetched `how`.
// Nothing is resumed without a byte held, nor without a validator, which alone can tell whether
// the object changed since; a segmented mark's ranges count only within the file's length (a
// crash may come between a cut and its mark). In order, the complete beginning is kept while it
// is shorter than the total, or is all of it and its version can be asked for, to be confirmed by
// its last byte. In ranges, a segmented file is kept for the same total only and no longer than
// it, one written from its first byte on while it is shorter than the total; with every range
// complete, its last byte is left to be asked for again, which confirms the version.
Verdict judge_leftover(const PartMark& mark, std::uint64_t size, std::optional<std::uint64_t> total, Resume how);

}  // namespace brenvik::drs

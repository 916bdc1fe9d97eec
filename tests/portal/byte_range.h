#pragma once

#include <httplib.h>

#include <cstdint>

namespace brenvik::portal {

// What part of a file a reply carries.
struct ByteRange {
    enum class Kind { whole, part, unsatisfiable };
    Kind kind = Kind::whole;
    std::uint64_t first = 0;  // part: the first and the last byte, both within the file
    std::uint64_t last = 0;

    std::uint64_t length() const { return last - first + 1; }
};

// The answer to httplib's parse of a Range header for a file of `size` bytes: no range or several
// ranges: the whole file; one range: the part of it within the file (bytes=N-, bytes=N-M with M
// past the end cut to the end, bytes=-S the last S bytes), or unsatisfiable if it holds no byte of
// the file.
ByteRange answer_range(const httplib::Ranges& ranges, std::uint64_t size);

// `range`, a part of a file of `size` bytes, moved by `shift` bytes: it starts there (within the file)
// and is as long as before where the file allows.
ByteRange shifted(ByteRange range, std::int64_t shift, std::uint64_t size);

}  // namespace brenvik::portal

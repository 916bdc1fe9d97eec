#pragma once

#include "cli/manifest/manifest.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brenvik::cli {

// The lines of a manifest as they were read, read again in order: for a row that the reader could
// not hold whole (it broke a limit), so that a failed manifest still gives it byte for byte.
class ManifestLines {
public:
    // Throws std::runtime_error "can't read the manifest '<path>' again: ..." when there is no
    // source (parsed text), or when the file was changed in place since it was read.
    ManifestLines(std::shared_ptr<const ManifestSource> source, std::string path);

    // Hands the bytes of lines `first` up to `end` (1-based, `end` not included; 0: to the end of
    // the file) to `take` in pieces, a line end after the last one if the file has none. Lines are
    // asked for in order: those before `first` are passed over. Throws as the constructor.
    void copy(std::size_t first, std::size_t end, const std::function<void(std::string_view)>& take);

private:
    std::shared_ptr<const ManifestSource> source_;
    std::string path_;
    std::vector<char> buffer_;
    std::uint64_t offset_ = 0;  // in the file, of the buffer's end
    std::size_t position_ = 0;  // in the buffer
    std::size_t filled_ = 0;
    std::size_t line_ = 1;  // the line the position is on
};

}  // namespace brenvik::cli

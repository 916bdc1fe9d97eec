#pragma once

#include "drs/part_file.h"
#include "net/http.h"
#include "util/digest_thread.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace brenvik::drs {

// Streams a download body into the target's partial file.
class DownloadSink : public net::Sink {
public:
    // Pieces handed to the file system are at most this long, whatever libcurl delivers.
    static constexpr std::size_t piece_size = 8192;

    // `where` names the download in messages (a URL without its query). `digest`, if given, is
    // fed every body byte. With `expected_size`, the body must have exactly that many bytes: a
    // byte beyond it stops the transfer.
    DownloadSink(std::string target, std::string where, util::DigestThread* digest,
                 std::optional<std::uint64_t> expected_size = std::nullopt);

    // A status from 400 up throws DrsError naming the status and the file, and creates nothing.
    // Any other status creates the partial file.
    void begin(long status) override;
    // Throws DrsError for a byte beyond the expected size, before writing the piece.
    void write(const char* data, std::size_t size) override;

    // The partial file of a complete body, not yet renamed. Throws DrsError if no body was begun,
    // or the body is shorter than the expected size.
    PartFile complete();
    // complete(), then renamed over the target.
    void finish();

    // The partial file, while the body streams.
    const PartFile* part() const { return part_ ? &*part_ : nullptr; }

private:
    std::string target_;
    std::string where_;
    util::DigestThread* digest_;
    std::optional<std::uint64_t> expected_size_;
    std::uint64_t received_ = 0;
    std::optional<PartFile> part_;
};

}  // namespace brenvik::drs

#pragma once

#include "drs/part_file.h"
#include "net/http.h"
#include "util/digest_thread.h"

#include <cstddef>
#include <optional>
#include <string>

namespace brenvik::drs {

// Streams a download body into "<target>.part" and, once finished, over the target.
class DownloadSink : public net::Sink {
public:
    // Pieces handed to the file system are at most this long, whatever libcurl delivers.
    static constexpr std::size_t piece_size = 8192;

    // `where` names the download in messages (a URL without its query). `digest`, if given, is
    // fed every body byte.
    DownloadSink(std::string target, std::string where, util::DigestThread* digest);

    // A status from 400 up throws DrsError naming the status and the file, and creates nothing.
    // Any other status creates the .part file.
    void begin(long status) override;
    void write(const char* data, std::size_t size) override;

    // Renames the completed .part file over the target. Throws DrsError if no body was begun or
    // the rename fails.
    void finish();

    // The .part file, once created.
    const PartFile* part() const { return part_ ? &*part_ : nullptr; }

private:
    std::string target_;
    std::string where_;
    util::DigestThread* digest_;
    std::optional<PartFile> part_;
};

}  // namespace brenvik::drs

#include "drs/download_sink.h"

#include "drs/drs_error.h"
#include "progress/events.h"

#include <algorithm>

namespace brenvik::drs {

DownloadSink::DownloadSink(std::string target, std::string where, util::DigestThread* digest)
    : target_(std::move(target)), where_(std::move(where)), digest_(digest) {}

void DownloadSink::begin(long status) {
    // Checked before the .part file exists, so an error reply leaves nothing behind.
    if (status >= 400) {
        throw DrsError("download of '" + target_ + "' failed: HTTP status " + std::to_string(status) + " from " +
                       where_);
    }
    part_.emplace(target_);
}

void DownloadSink::write(const char* data, std::size_t size) {
    if (!part_) throw std::logic_error("DownloadSink::write before begin");
    // Handed to the digest as they arrive, so a checksum needs no second read of the file.
    if (digest_) digest_->update(data, size);
    for (std::size_t done = 0; done < size;) {
        const std::size_t piece = std::min(size - done, piece_size);
        part_->write(data + done, piece);
        done += piece;
    }
    progress::bytes_received(size);
}

void DownloadSink::finish() {
    if (!part_) throw DrsError("download of '" + target_ + "' from " + where_ + " ended without a reply");
    part_->commit();
}

}  // namespace brenvik::drs

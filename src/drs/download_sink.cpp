#include "drs/download_sink.h"

#include "drs/drs_error.h"
#include "progress/events.h"

#include <algorithm>

namespace brenvik::drs {

DownloadSink::DownloadSink(std::string target, std::string where, util::DigestThread* digest,
                           std::optional<std::uint64_t> expected_size)
    : target_(std::move(target)), where_(std::move(where)), digest_(digest), expected_size_(expected_size) {}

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
    if (expected_size_ && size > *expected_size_ - received_) {
        throw DrsError("download of '" + target_ + "' from " + where_ + " sent more than the record's size of " +
                       std::to_string(*expected_size_) + " bytes (--verify_size); stopped");
    }
    received_ += size;
    // Handed to the digest as they arrive, so a checksum needs no second read of the file.
    if (digest_) digest_->update(data, size);
    for (std::size_t done = 0; done < size;) {
        const std::size_t piece = std::min(size - done, piece_size);
        part_->write(data + done, piece);
        done += piece;
    }
    progress::bytes_received(size);
}

PartFile DownloadSink::complete() {
    if (!part_) throw DrsError("download of '" + target_ + "' from " + where_ + " ended without a reply");
    if (expected_size_ && received_ != *expected_size_) {
        throw DrsError("download of '" + target_ + "' from " + where_ + " ended after " + std::to_string(received_) +
                       " bytes; the record's size is " + std::to_string(*expected_size_) + " (--verify_size)");
    }
    PartFile done = std::move(*part_);
    part_.reset();
    return done;
}

void DownloadSink::finish() { complete().commit(); }

}  // namespace brenvik::drs

#include "drs/download_sink.h"

#include "drs/content_range.h"
#include "drs/drs_error.h"
#include "drs/if_range.h"
#include "progress/events.h"

#include <algorithm>
#include <charconv>
#include <chrono>

namespace brenvik::drs {

DownloadSink::DownloadSink(std::string target, std::string where, util::DigestFeed* digest,
                           std::optional<std::uint64_t> expected_size)
    : target_(std::move(target)), where_(std::move(where)), digest_(digest), expected_size_(expected_size) {}

DownloadSink::~DownloadSink() {
    try {
        (void)keep();
    } catch (const DrsError&) {
        // Nowhere to keep it: fetched whole next time.
    }
}

void DownloadSink::hold_whole_body(std::uint64_t total) {
    if (total <= whole_body_limit && !left_) whole_ = total;
}

void DownloadSink::reserve_space(std::uint64_t total) { reserve_ = total; }

// The space the file needs, once its reply is known: what the reply says it brings (a record's
// size may be wrong, and without --verify_size a body of another size is still the file), else
// the record's size. Only a file larger than reserve_above reserves any.
void DownloadSink::reserve_for(std::optional<std::uint64_t> reply_total) {
    if (!reserve_ || !part_) return;
    const std::uint64_t total = reply_total ? *reply_total : *reserve_;
    if (total > reserve_above) part_->reserve(total);
}

const PartFile* DownloadSink::keep() {
    if (!held_.empty() && !part_) {
        part_.emplace(target_, validator_);
        whole_.reset();
        part_->write(held_.data(), held_.size());
        held_.clear();
    }
    return part();
}

void DownloadSink::resume(PartFile left, std::optional<std::uint64_t> total) {
    total_ = total;
    // All of it already: its last byte again, in a 206 whose total confirms that there is no more.
    overlap_ = total && left.size() == *total && left.size() > 0 ? 1 : 0;
    left_.emplace(std::move(left));
}

std::vector<net::Header> DownloadSink::request_headers() const {
    if (!left_) return {};
    std::vector<net::Header> headers{{"Range", "bytes=" + std::to_string(left_->size() - overlap_) + "-"}};
    if (auto condition = if_range(left_->validator())) headers.push_back(std::move(*condition));
    return headers;
}

void DownloadSink::begin(const net::ReplyHead& head) {
    if (left_ && head.status == 416) refuse_range("the server can't give the rest (status 416)");
    refused_.begin(head.status, head.retry_after);
    // Checked before a new partial file exists, so an error reply leaves nothing behind.
    if (refused_.refused()) {
        if (head.status != 400 || !read_error_bodies_) fail_status();
        return;  // its body says whether the URL expired
    }
    if (left_) return begin_resumed(head);
    begun_ = true;
    validator_ = head.etag.empty() ? head.last_modified : head.etag;
    if (!whole_) {
        part_.emplace(target_, validator_);
        reserve_for(head.status == 200 ? head.content_length : std::nullopt);
    }
}

void DownloadSink::begin_resumed(const net::ReplyHead& head) {
    const std::string validator = head.etag.empty() ? head.last_modified : head.etag;
    if (head.status != 206 && !head.content_range.empty()) {
        refuse_range("its status " + std::to_string(head.status) + " comes with a Content-Range");
    }
    if (head.status != 206) {
        // The server sent the whole file instead: take it, from its first byte. The digest lets go
        // of the file's beginning (it may be reading it back) before the file is emptied.
        if (digest_) digest_->restart();
        overlap_ = 0;
        left_->restart(validator);
        part_.emplace(std::move(*left_));
        left_.reset();
        reserve_for(head.status == 200 ? head.content_length : std::nullopt);
        return;
    }
    const ContentRange range = fitting_range(head.content_range);
    if (contradicts(validator, left_->validator())) refuse_range("the object changed since the partial file was begun");
    received_ = left_->size();
    promised_ = range.total ? range.total : total_;  // "/*": the record's size is still the file's
    if (promised_ && range.last >= *promised_) {
        refuse_range("its Content-Range '" + head.content_range + "' goes past the file's " +
                     std::to_string(*promised_) + " bytes");
    }
    range_end_ = range.last + 1;  // within its total: a range past it is no Content-Range
    content_range_ = head.content_range;
    part_.emplace(std::move(*left_));
    left_.reset();
    if (!validator.empty()) part_->set_validator(validator);
    reserve_for(range.total);
}

// The Content-Range of a 206 to the resumed request, if it continues the partial file: from the
// byte asked for, confirming its total where its last byte was asked for again, and of the total
// the record gives.
ContentRange DownloadSink::fitting_range(const std::string& content_range) {
    const std::uint64_t have = left_->size();
    const auto range = parse_content_range(content_range);
    if (!range || range->first != have - overlap_) {
        refuse_range("its Content-Range '" + content_range + "' does not continue at byte " +
                     std::to_string(have - overlap_));
    }
    if (overlap_ > 0 && (!range->total || *range->total != have)) {
        refuse_range("its Content-Range '" + content_range + "' does not confirm a total of " + std::to_string(have) +
                     " bytes");
    }
    if (range->total && total_ && *range->total != *total_) {
        refuse_range("its Content-Range gives a total of " + std::to_string(*range->total) + " bytes, the record " +
                     std::to_string(*total_));
    }
    return *range;
}

void DownloadSink::refuse_range(const std::string& why) {
    restart_wanted_ = true;
    left_->discard();
    left_.reset();
    throw DrsError("resuming '" + target_ + "' from " + where_ + ": " + why + "; fetching it whole");
}

void DownloadSink::fail_status() const {
    throw refused_.error(target_, where_);
}

void DownloadSink::write(const char* data, std::size_t size) {
    if (refused_.refused()) {
        if (refused_.collect(data, size)) fail_status();
        return;
    }
    if (!begun_ && !part_) throw std::logic_error("DownloadSink::write before begin");
    // The byte asked for again to confirm the end is on disk, and in the digest, already.
    const std::size_t again = static_cast<std::size_t>(std::min<std::uint64_t>(overlap_, size));
    overlap_ -= again;
    data += again;
    size -= again;
    if (range_end_ && size > *range_end_ - received_) {
        throw DrsError("download of '" + target_ + "' from " + where_ + " sent more bytes than its Content-Range '" +
                           content_range_ + "' gave; stopped",
                       net::Remedy::wait);
    }
    if (expected_size_ && size > *expected_size_ - std::min(received_, *expected_size_)) {
        throw DrsError("download of '" + target_ + "' from " + where_ + " sent more than the record's size of " +
                       std::to_string(*expected_size_) + " bytes (--verify_size); stopped");
    }
    received_ += size;
    // Handed to the digest as they arrive, so a checksum needs no second read of the file.
    if (digest_) digest_->update(data, size);
    if (whole_ && held_.empty() && received_ == size && size == *whole_) {
        held_.assign(data, size);  // the whole body in its first piece
    } else {
        if (whole_) keep();  // not whole at once after all: a partial file as for any other
        whole_.reset();
        if (!part_) part_.emplace(target_, validator_);
        write_to_part(data, size);
    }
    progress::bytes_received(size);
}

void DownloadSink::write_to_part(const char* data, std::size_t size) {
    for (std::size_t done = 0; done < size;) {
        const std::size_t piece = std::min(size - done, piece_size);
        part_->write(data + done, piece);
        done += piece;
    }
}

bool DownloadSink::delivered() const {
    return part_ && !refused_.refused() && range_end_ && promised_ && *range_end_ == *promised_ &&
           received_ == *promised_ && overlap_ == 0;
}

bool DownloadSink::rest_wanted() const {
    return part_ && !refused_.refused() && promised_ && received_ < *promised_;
}

PartFile DownloadSink::rest() {
    if (!rest_wanted()) throw std::logic_error("DownloadSink::rest of a body that is not short");
    PartFile part = std::move(*part_);
    part_.reset();
    return part;
}

PartFile DownloadSink::complete() {
    if (refused_.refused()) fail_status();
    if (!part_ && !(begun_ && whole_)) {
        throw DrsError("download of '" + target_ + "' from " + where_ + " ended without a reply");
    }
    if (rest_wanted()) {
        throw DrsError("download of '" + target_ + "' from " + where_ + " ended after " + std::to_string(received_) +
                           " of the " + std::to_string(*promised_) + " bytes its Content-Range gave",
                       net::Remedy::wait);
    }
    if (expected_size_ && received_ != *expected_size_) {
        throw DrsError("download of '" + target_ + "' from " + where_ + " ended after " + std::to_string(received_) +
                       " bytes; the record's size is " + std::to_string(*expected_size_) + " (--verify_size)");
    }
    if (!part_) return whole_file();
    PartFile done = std::move(*part_);
    part_.reset();
    return done;
}

// The body held whole, in an unnamed file where the file system makes one, else a partial file.
PartFile DownloadSink::whole_file() {
    std::optional<PartFile> file = PartFile::unnamed(target_, validator_);
    if (!file) file.emplace(target_, validator_);
    if (!held_.empty()) file->write(held_.data(), held_.size());
    held_.clear();
    whole_.reset();
    return std::move(*file);
}

void DownloadSink::finish() { complete().commit(); }

}  // namespace brenvik::drs

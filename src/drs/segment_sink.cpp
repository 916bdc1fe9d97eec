/*
 * Checks one ranged reply against the segment asked for and writes its body in place through the
 * target's store callback. begin validates the status, Content-Range and validator before any byte
 * is written, throwing through refuse or fail_status. write appends at next_, and finish confirms
 * the range is full, so next_ marks where a retry resumes.
 */
#include "drs/segment_sink.h"

#include "drs/content_range.h"
#include "drs/drs_error.h"
#include "drs/if_range.h"
#include "progress/events.h"

#include <algorithm>
#include <stdexcept>

namespace brenvik::drs {

namespace {

std::string bytes_text(ByteRange range) {
    // The last byte is inclusive, as HTTP writes it: [40, 50) becomes "bytes 40-49".
    return "bytes " + std::to_string(range.first) + "-" + std::to_string(range.end - 1);
}

}  // namespace

SegmentSink::SegmentSink(const SegmentTarget& target, ByteRange range)
    : target_(target), range_(range), next_(range.first) {
    // bytes=N-(N-1) would be a backwards range, which a store answers with the whole file.
    if (range.end <= range.first) throw std::logic_error("a segment of '" + target.target + "' holds no byte");
}

std::vector<net::Header> SegmentSink::request_headers(const std::string& validator) const {
    // Starts at next_, not at the range's start, so a sink that already received part of its range
    // asks only for the rest.
    std::vector<net::Header> headers{{"Range", "bytes=" + std::to_string(next_) + "-" + std::to_string(range_.end - 1)}};
    if (auto condition = if_range(validator)) headers.push_back(std::move(*condition));
    return headers;
}

void SegmentSink::begin(const net::ReplyHead& head) {
    refused_.begin(head.status, head.retry_after);
    if (refused_.refused()) {
        // An error status ends here unless it is a 400 whose body is to be read; in that case
        // begin returns and write collects the body.
        if (head.status != 400 || !target_.read_error_bodies) fail_status();
        return;  // its body says whether the URL expired
    }
    if (head.status != 206) {
        // Set before refuse throws, as changed_ is, so the caller still sees the flag after
        // catching the error.
        whole_reply_ = true;
        refuse("its status " + std::to_string(head.status) + " is not partial content", net::Remedy::none);
    }
    const auto range = parse_content_range(head.content_range);
    // The size first: a record that is wrong makes every range other bytes than asked for.
    if (range && range->total && *range->total != target_.total) {
        refuse("the server gives the file's size as " + std::to_string(*range->total) + " bytes, the record as " +
                   std::to_string(target_.total),
               net::Remedy::none);
    }
    // When asking for [40, 50), "bytes 40-45" fails because 45 + 1 is not 50; a missing or
    // unparsable header fails the same way.
    if (!range || range->first != next_ || range->last + 1 != range_.end) {
        refuse("its Content-Range '" + head.content_range + "' is not the " + bytes_text({next_, range_.end}) +
                   " asked for",
               net::Remedy::wait);
    }
    const std::string validator = head.etag.empty() ? head.last_modified : head.etag;
    const std::string& begun_with = target_.accept(validator);
    if (contradicts(validator, begun_with)) {
        changed_ = true;
        refuse("the object changed since the file was begun", net::Remedy::none);
    }
}

void SegmentSink::refuse(const std::string& why, net::Remedy remedy) {
    throw DrsError("download of '" + target_.target + "' from " + target_.where + ": the reply to " +
                       bytes_text(range_) + ": " + why,
                   remedy);
}

void SegmentSink::fail_status() const {
    throw refused_.error(target_.target, target_.where);
}

void SegmentSink::write(const char* data, std::size_t size) {
    if (refused_.refused()) {
        // Once collect reports the body read, the status error is thrown.
        if (refused_.collect(data, size)) fail_status();
        return;
    }
    // Refuses the whole piece, not just its excess, so nothing past the range is stored: with 3
    // bytes left, a 4-byte piece is rejected.
    if (size > range_.end - next_) refuse("more bytes than asked for", net::Remedy::wait);
    target_.store(next_, data, size);
    next_ += size;
    progress::bytes_received(size);
}

void SegmentSink::finish() {
    if (refused_.refused()) fail_status();
    // next_ is left where the body stopped, so a retry's Range asks only for the remainder.
    if (next_ != range_.end) {
        refuse("it ended after " + std::to_string(next_ - range_.first) + " of " + std::to_string(range_.size()) +
                   " bytes",
               net::Remedy::wait);
    }
}

}  // namespace brenvik::drs

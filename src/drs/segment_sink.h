#pragma once

#include "drs/byte_ranges.h"
#include "drs/refused_reply.h"
#include "net/http.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace brenvik::drs {

// What a segment's reply must fit, and where its bytes go.
struct SegmentTarget {
    std::string target;  // the file, for messages
    std::string where;   // the download URL without its query, for messages
    std::uint64_t total = 0;       // the record's size
    bool read_error_bodies = false;  // as DownloadSink::read_error_bodies
    // Called with the first acceptable reply's validator (ETag, else Last-Modified; maybe empty),
    // before its first byte is written; returns the validator the file was begun with, which a
    // reply must not contradict.
    std::function<const std::string&(const std::string& validator)> accept;
    // Writes a piece of the body at its offset in the file.
    std::function<void(std::uint64_t offset, const char* data, std::size_t size)> store;
};

// The body of one ranged request for bytes [next, end) of a file, checked as it comes: status
// 206, a Content-Range of exactly those bytes and of the record's total, the object's validator
// unchanged (compared weakly; none is not the same), no byte past the range, and no fewer bytes than asked for.
class SegmentSink : public net::Sink {
public:
    // Throws std::logic_error for a range without a byte: it is never asked for.
    SegmentSink(const SegmentTarget& target, ByteRange range);

    // The Range (and If-Range, given a validator that is not a weak ETag) headers of the request.
    std::vector<net::Header> request_headers(const std::string& validator) const;

    // Throws DrsError: for a status from 400 up, as DownloadSink does (a 400 read first if asked);
    // for a reply that is not partial content, with whole_reply() set; for a Content-Range of
    // another total (no remedy, also when its bytes are other ones), of other bytes (remedy:
    // time), for a changed or missing validator (changed() set).
    void begin(const net::ReplyHead& head) override;
    // Throws DrsError for a byte past the range (remedy: time), before storing anything of it.
    void write(const char* data, std::size_t size) override;
    // Throws DrsError if the body ended short of the range (remedy: time), or the reply was an
    // error status.
    void finish();

    // The bytes [first, next) arrived and are stored.
    ByteRange range() const { return range_; }
    std::uint64_t next() const { return next_; }
    bool whole_reply() const { return whole_reply_; }
    bool changed() const { return changed_; }
    long status() const { return refused_.status(); }

private:
    [[noreturn]] void refuse(const std::string& why, net::Remedy remedy);
    [[noreturn]] void fail_status() const;

    const SegmentTarget& target_;
    ByteRange range_;
    std::uint64_t next_;
    RefusedReply refused_;  // its status, and a 400's body
    bool whole_reply_ = false;
    bool changed_ = false;
};

}  // namespace brenvik::drs

#pragma once

#include "drs/content_range.h"
#include "drs/drs_error.h"
#include "drs/part_file.h"
#include "drs/refused_reply.h"
#include "net/http.h"
#include "util/digest_thread.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace brenvik::drs {

// Streams a download body into the target's partial file, or onto the end of a partial file an
// earlier attempt left.
class DownloadSink : public net::Sink {
public:
    // Pieces handed to the file system are at most this long, whatever libcurl delivers.
    static constexpr std::size_t piece_size = 8192;

    // `where` names the download in messages (a URL without its query). `digest`, if given, is
    // fed every body byte. With `expected_size`, the body must have exactly that many bytes: a
    // byte beyond it stops the transfer.
    DownloadSink(std::string target, std::string where, util::DigestFeed* digest,
                 std::optional<std::uint64_t> expected_size = std::nullopt);
    DownloadSink(const DownloadSink&) = delete;
    DownloadSink& operator=(const DownloadSink&) = delete;
    // A body held whole that was never completed is kept in a partial file, as any other.
    ~DownloadSink() override;

    // Resumes `left`, whose bytes `digest` has already been fed, with a request for the rest
    // (request_headers()). `total` is the whole file's size, when known (the DRS record's). A
    // `left` of `total` bytes asks for its last byte again: a 206 giving that total confirms it.
    void resume(PartFile left, std::optional<std::uint64_t> total);

    // A body of at most this many bytes that libcurl hands over in one piece is whole before
    // anything is written: see hold_whole_body().
    static constexpr std::uint64_t whole_body_limit = 1024 * 1024;

    // For a download from its first byte of a file of `total` bytes (the record's size): a body
    // whose first piece is the whole of it, up to whole_body_limit, is held until the reply ends
    // and then written to an unnamed file (PartFile::unnamed), so that no partial file, mark or
    // lock is made for it. Any other body, a second piece, or a reply that fails after its bytes,
    // gets a partial file as usual, holding every byte that arrived.
    void hold_whole_body(std::uint64_t total);

    // A file of more bytes than this has its space reserved before its body is written: below it, a
    // full disk costs the transfer of little more than the file's first write anyway (and one of at
    // most whole_body_limit usually arrives whole, written at once), while the reservation costs
    // a system call of every small file.
    static constexpr std::uint64_t reserve_above = whole_body_limit;

    // For a file of `total` bytes (the record's size): the partial file's space is reserved
    // (PartFile::reserve) once the reply is known to bring the body, before its first byte is
    // written, for the length the reply gives (its Content-Length, a 206's Content-Range total),
    // else `total`, when more than reserve_above; a resumed file reserves only the bytes it lacks.
    // A disk too full for it then throws DrsError naming the space needed and free, nothing written.
    void reserve_space(std::uint64_t total);

    // A 400 reply is read (its first 4 KiB) before it throws, so that its body can tell an expired
    // signature, which a new URL cures; otherwise it throws at once, as every status from 400 up.
    void read_error_bodies() { read_error_bodies_ = true; }

    // The Range and If-Range headers a resumed download sends; none for a whole one.
    std::vector<net::Header> request_headers() const;

    // A status from 400 up throws DrsError naming the status and the file, and creates nothing
    // (its remedy: time for a transient status, a new URL for 401 and 403 and for a 400 whose
    // body says the signature expired, see read_error_bodies()). Any other status creates the
    // partial file. A resumed download appends a 206 whose Content-Range starts where the partial
    // file ends (and whose total fits the file's), and that names the partial file's version; a
    // 200 empties the partial file and takes the whole body; any other reply to the range throws
    // DrsError with restart_wanted() set, the partial file discarded. A validator is compared
    // weakly, and a weak ETag is never sent in an If-Range.
    void begin(const net::ReplyHead& head) override;
    // Throws DrsError for a byte beyond the expected size, or past the range a resumed reply's
    // Content-Range gave (remedy: time, as for a body that broke), before writing the piece.
    void write(const char* data, std::size_t size) override;

    // The partial file of a complete body, not yet renamed. Throws DrsError if no body was begun,
    // or the body is shorter than the expected size or than the total a Content-Range gave
    // (remedy: time), or the reply was an error status.
    PartFile complete();
    // A 206 whose Content-Range gave the file's total ended before it (bytes 4000-5999/10000):
    // the file is not complete, and rest() hands over the partial file so far, to resume.
    bool rest_wanted() const;
    // A resumed 206 brought every byte of its Content-Range, up to the total it gave: the file is
    // complete, whatever broke after that (a chunked body without its last chunk).
    bool delivered() const;
    PartFile rest();
    // The file's total as the resumed reply's Content-Range gave it, if it did.
    std::optional<std::uint64_t> promised_total() const { return promised_; }
    // complete(), then renamed over the target.
    void finish();

    // The partial file, while the body streams.
    const PartFile* part() const { return part_ ? &*part_ : nullptr; }
    // The partial file that keeps what arrived, after a failure: a body held whole is written to
    // one first. Null when nothing arrived.
    const PartFile* keep();
    // The reply to a resumed download did not fit the partial file, which was discarded: the
    // download is to be made again whole.
    bool restart_wanted() const { return restart_wanted_; }

private:
    void begin_resumed(const net::ReplyHead& head);
    void reserve_for(std::optional<std::uint64_t> reply_total);
    ContentRange fitting_range(const std::string& content_range);
    [[noreturn]] void refuse_range(const std::string& why);
    [[noreturn]] void fail_status() const;
    void write_to_part(const char* data, std::size_t size);
    PartFile whole_file();

    std::string target_;
    std::string where_;
    util::DigestFeed* digest_;
    std::optional<std::uint64_t> expected_size_;
    std::optional<std::uint64_t> total_;
    std::optional<std::uint64_t> reserve_;  // reserve_space's total
    std::optional<std::uint64_t> promised_;  // the total the resumed reply's Content-Range gave
    std::optional<std::uint64_t> range_end_;  // and the end of its range: no byte goes past it
    std::string content_range_;
    std::uint64_t overlap_ = 0;  // bytes asked for again that are on disk already
    std::uint64_t received_ = 0;  // bytes of the file so far, a resumed file's earlier ones included
    std::optional<PartFile> left_;
    std::optional<PartFile> part_;
    std::optional<std::uint64_t> whole_;  // hold_whole_body's total, while no partial file is made
    std::string held_;                     // the body held whole
    std::string validator_;                // of the reply, for the file made after it
    bool begun_ = false;
    RefusedReply refused_;  // a 400 whose body may say why is collected here
    bool restart_wanted_ = false;
    bool read_error_bodies_ = false;
};

}  // namespace brenvik::drs

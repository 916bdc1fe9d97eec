// The file routes of Routes: signed downloads, the transfer route, and the body both stream.

#include "portal/byte_range.h"
#include "portal/content.h"
#include "portal/http_date.h"
#include "portal/routes.h"
#include "portal/tls_server.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace brenvik::portal {

namespace {

constexpr std::size_t piece = 256 * 1024;
// A TLS record holds at most 16 KiB: a reply this small can travel whole in one.
constexpr std::uint64_t piece_of_one_record = 16 * 1024;

// Produces `size` bytes of `file` at `offset` into `out`. Returns false if a disk file can't be read.
bool produce(const StoredFile& file, std::uint64_t offset, char* out, std::size_t size) {
    const FileSpec& entry = file.entry;
    if (entry.content) {
        std::memcpy(out, entry.content->data() + offset, size);
        return true;
    }
    if (!entry.disk_file.empty()) {
        const int fd = ::open(entry.disk_file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        const ssize_t n = ::pread(fd, out, size, static_cast<off_t>(offset));
        ::close(fd);
        return n == static_cast<ssize_t>(size);
    }
    generate(entry.seed, offset, out, size);
    return true;
}

bool is(const std::optional<Fault>& fault, FaultKind kind) { return fault && fault->kind == kind; }

// The "expires" parameter of a signed URL: absent, or seconds since the epoch. Throws
// std::invalid_argument for anything else.
std::optional<std::int64_t> expiry_of(const httplib::Request& req) {
    if (!req.has_param("expires")) return std::nullopt;
    const std::string text = req.get_param_value("expires");
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 18) {
        throw std::invalid_argument("expires");
    }
    return std::stoll(text);
}

// Where the body stops: the whole file, or the offset a break or stall fault names.
std::uint64_t cut_offset(const std::optional<Fault>& fault, std::uint64_t size) {
    if (!is(fault, FaultKind::break_after) && !is(fault, FaultKind::stall_after)) return size;
    if (fault->percent > 0) return size * std::min(fault->percent, 100u) / 100;
    return std::min(size, fault->bytes);
}

}  // namespace

void Routes::file(const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.matches[1];
    const Call call = begin(req, res, Route::file, id);
    if (call.answered) return;
    const auto stored = state_.file(id);
    if (!stored) return set_error(res, 404, "no file '" + id + "'");
    std::optional<std::int64_t> expires;
    try {
        expires = expiry_of(req);
    } catch (const std::invalid_argument&) {
        return set_error(res, 403, "bad signature");
    }
    if (req.get_param_value("sig") != state_.signature(id, expires)) return set_error(res, 403, "bad signature");
    // Checked when the request starts, as object stores do: a body already on its way goes on.
    if (expires && unix_now() > *expires) return expired(res, options_.expired_url_status, *expires);

    stream(req, res, stored, call);
}

void Routes::transfer(const httplib::Request& req, httplib::Response& res) {
    const std::string path = req.get_param_value("path");
    std::shared_ptr<const StoredFile> stored = state_.file_at_path(path);
    const Call call = begin(req, res, Route::file, stored ? stored->entry.id : "");
    if (call.answered) return;
    if (path.empty()) return set_error(res, 400, "expected ?path=<remote path>");
    const std::string token = req.get_header_value("X-Transfer-Token");
    if (token.empty()) return set_error(res, 401, "missing X-Transfer-Token");
    // The token is checked before the path is looked up, so a wrong token learns nothing.
    if (token != state_.transfer_token(path)) return set_error(res, 403, "transfer token not valid for this path");
    if (!stored) return set_error(res, 404, "no file at '" + path + "'");
    stream(req, res, stored, call);
}

void Routes::expired(httplib::Response& res, int status, std::int64_t expires) const {
    // What an object store says about a presigned URL past its time.
    const bool token = status == 400;
    const std::string code = token ? "ExpiredToken" : "AccessDenied";
    const std::string message = token ? "The provided token has expired." : "Request has expired";
    res.status = token ? 400 : 403;
    res.set_content("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + code + "</Code><Message>" +
                        message + "</Message><Expires>" + iso_date(expires) + "</Expires><ServerTime>" +
                        iso_date(unix_now()) + "</ServerTime><RequestId>" + random_hex().substr(0, 16) +
                        "</RequestId></Error>",
                    "application/xml");
}

ByteRange Routes::range_of(const httplib::Request& req, const StoredFile& stored, const Call& call) const {
    const std::optional<Fault>& fault = call.fault;
    if (call.ranges.empty() || is(fault, FaultKind::ignore_range)) return {};
    if (is(fault, FaultKind::range_not_satisfiable)) return {ByteRange::Kind::unsatisfiable};
    if (req.has_header("If-Range") && !is(fault, FaultKind::unvalidated_range)) {
        // Compared strongly: a weak entity tag matches nothing, whichever side has it.
        const std::string validator = req.get_header_value("If-Range");
        const bool weak = validator.starts_with("W/") || stored.etag.starts_with("W/");
        const bool same_tag = !weak && validator == stored.etag;
        if (!same_tag && validator != stored.last_modified) return {};
    }
    ByteRange range = answer_range(call.ranges, stored.size);
    if (is(fault, FaultKind::wrong_content_range) && range.kind == ByteRange::Kind::part) {
        range = shifted(range, fault->shift, stored.size);
    }
    const bool cut_short = is(fault, FaultKind::short_range) || is(fault, FaultKind::overlong_range);
    if (cut_short && range.kind == ByteRange::Kind::part && fault->bytes > 0) {
        range.last = std::min(range.last, range.first + fault->bytes - 1);
    }
    return range;
}

void Routes::stream(const httplib::Request& req, httplib::Response& res, std::shared_ptr<const StoredFile> stored,
                    const Call& call) {
    const std::optional<Fault>& fault = call.fault;
    if (!is(fault, FaultKind::unvalidated_range)) {
        res.set_header("ETag", stored->etag);
        res.set_header("Last-Modified", stored->last_modified);
    }
    if (!is(fault, FaultKind::ignore_range)) res.set_header("Accept-Ranges", "bytes");
    const ByteRange range = range_of(req, *stored, call);
    if (range.kind == ByteRange::Kind::unsatisfiable) {
        res.status = 416;
        res.set_header("Content-Range", "bytes */" + std::to_string(stored->size));
        return;
    }

    std::uint64_t base = 0;  // the file offset of the provider's offset 0
    std::uint64_t length = stored->size;
    res.status = 200;
    const bool cut_after_body = is(fault, FaultKind::cut_after_body);
    const bool overlong = is(fault, FaultKind::overlong_range);
    if (range.kind == ByteRange::Kind::part) {
        res.status = 206;
        ConnectionContext* conn = current_connection();
        const bool lie_about_total = is(fault, FaultKind::wrong_content_range) && fault->total;
        const bool unknown_total = fault && fault->unknown_total;
        if (conn && conn->ranges && !lie_about_total && !unknown_total && !cut_after_body && !overlong) {
            // httplib writes Content-Range and Content-Length and asks for the range's bytes.
            *conn->ranges = {{static_cast<ssize_t>(range.first), static_cast<ssize_t>(range.last)}};
        } else {
            const std::uint64_t total = lie_about_total ? *fault->total : stored->size;
            const std::uint64_t last = range.last + (overlong && fault->overrun_announced ? fault->overrun : 0);
            res.set_header("Content-Range", "bytes " + std::to_string(range.first) + "-" + std::to_string(last) +
                                                "/" + (unknown_total ? "*" : std::to_string(total)));
            base = range.first;
            length = range.length();
        }
    }

    if (cut_after_body) return stream_then_cut(res, stored, base, length);
    if (overlong && range.kind == ByteRange::Kind::part) return stream_past_range(res, stored, base, length, fault->overrun);

    // A small body without a fault or a pace is ready at once: it goes out with its head.
    ConnectionContext* conn = current_connection();
    if (conn && !fault && options_.rate_limit == 0 && length <= piece_of_one_record) conn->head_with_body = true;
    const std::uint64_t cut = cut_offset(fault, stored->size);
    const bool stall = is(fault, FaultKind::stall_after);
    const int stall_seconds = fault ? fault->seconds : 0;
    const std::uint64_t rate = options_.rate_limit;
    // Paced in pieces of about 20 ms, so that a low rate still flows smoothly.
    const std::size_t step = rate > 0 ? static_cast<std::size_t>(std::clamp<std::uint64_t>(rate / 50, 1024, piece)) : piece;
    res.set_content_provider(
        static_cast<std::size_t>(length), stored->entry.mime_type,
        [this, stored, base, cut, stall, stall_seconds, step](std::size_t offset, std::size_t size,
                                                             httplib::DataSink& sink) {
            const std::uint64_t at = base + offset;
            if (at >= cut) {
                // Returning false makes httplib drop the connection with the body incomplete.
                if (stall) state_.wait_for_stop(std::chrono::seconds(stall_seconds));
                return false;
            }
            thread_local std::vector<char> buffer(piece);
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({size, step, cut - at}));
            return pace(n) && produce(*stored, at, buffer.data(), n) && sink.write(buffer.data(), n);
        });
}

void Routes::stream_past_range(httplib::Response& res, std::shared_ptr<const StoredFile> stored, std::uint64_t base,
                               std::uint64_t length, std::uint64_t overrun) {
    res.set_content_provider(
        static_cast<std::size_t>(length + overrun), stored->entry.mime_type,
        [this, stored, base, length](std::size_t offset, std::size_t size, httplib::DataSink& sink) {
            thread_local std::vector<char> buffer(piece);
            const std::size_t n = std::min(size, piece);
            const std::size_t real = offset < length ? static_cast<std::size_t>(std::min<std::uint64_t>(n, length - offset)) : 0;
            std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(real), buffer.begin() + static_cast<std::ptrdiff_t>(n), '#');
            return pace(n) && (real == 0 || produce(*stored, base + offset, buffer.data(), real)) &&
                   sink.write(buffer.data(), n);
        });
}

void Routes::stream_then_cut(httplib::Response& res, std::shared_ptr<const StoredFile> stored, std::uint64_t base,
                             std::uint64_t length) {
    // Chunked, so that the reply can end without its last chunk after every byte has gone.
    res.set_chunked_content_provider(
        stored->entry.mime_type, [this, stored, base, length](std::size_t offset, httplib::DataSink& sink) {
            if (offset >= length) return false;  // httplib drops the connection: the reply never ends
            thread_local std::vector<char> buffer(piece);
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece, length - offset));
            return pace(n) && produce(*stored, base + offset, buffer.data(), n) && sink.write(buffer.data(), n);
        });
}

bool Routes::pace(std::size_t bytes) {
    const std::uint64_t rate = options_.rate_limit;
    ConnectionContext* conn = current_connection();
    if (rate == 0 || !conn) return true;
    // Each piece waits for its turn on the connection's own clock; an idle connection earns no
    // burst, as the turn never lies in the past.
    const auto start = std::max(conn->paced_until, std::chrono::steady_clock::now());
    conn->paced_until = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                    std::chrono::duration<double>(static_cast<double>(bytes) / static_cast<double>(rate)));
    return !state_.wait_for_stop_until(start);
}

}  // namespace brenvik::portal

#include "net/transfer.h"

#include "net/origin.h"
#include "net/proxy_failure.h"
#include "net/rate_limit.h"
#include "net/request_check.h"

#include <algorithm>
#include <iterator>
#include <string_view>

namespace brenvik::net {

namespace {

HttpError stall_error(const std::string& where, const Options& options) {
    return HttpError(where + ": no data for " + std::to_string(options.stall_timeout) +
                         " seconds (http/stall-timeout), transfer abandoned",
                     Remedy::wait);
}

// Whether a TLS handshake failed under it, on its connection (a reset: the system names an error;
// an end of stream: OpenSSL's SSL_ERROR_SYSCALL with none), rather than on what the server said
// (no TLS, a version or cipher it won't speak).
bool handshake_broken_off(long os_error, const std::string& detail) {
    return os_error != 0 || detail.find("SSL_ERROR_SYSCALL") != std::string::npos;
}

// Whether an HTTP/2 stream or connection failed under the transfer (reset by the server or a proxy
// in front of it, refused, cut with the connection) rather than for a fault in the protocol that
// one side made, which the next attempt would make again. libcurl names the peer's error code.
bool http2_broken_off(const std::string& detail) {
    static constexpr std::string_view protocol_faults[] = {"PROTOCOL_ERROR",    "FLOW_CONTROL_ERROR",
                                                           "FRAME_SIZE_ERROR",  "COMPRESSION_ERROR",
                                                           "INADEQUATE_SECURITY", "HTTP_1_1_REQUIRED"};
    return std::none_of(std::begin(protocol_faults), std::end(protocol_faults),
                        [&](std::string_view fault) { return detail.find(fault) != std::string::npos; });
}

}  // namespace

// Failures that say nothing about the request itself: the next attempt may well get through. A
// refused certificate, a URL that can't be used or a protocol error would fail the same way. A
// handshake broken off is a connection that could not be made; a certificate or host name that
// can't be verified is CURLE_PEER_FAILED_VERIFICATION or its kin, never retried.
Remedy remedy_of_code(CURLcode code, long os_error, const std::string& detail) {
    switch (code) {
    case CURLE_SSL_CONNECT_ERROR: return handshake_broken_off(os_error, detail) ? Remedy::wait : Remedy::none;
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return http2_broken_off(detail) ? Remedy::wait : Remedy::none;
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING: return Remedy::wait;
    default: return Remedy::none;
    }
}

Transfer::Transfer(CURL* curl, Sink& sink, const Request& request, const Options& options, std::string where,
                   std::string origin)
    : curl_(curl),
      sink_(sink),
      where_(std::move(where)),
      origin_(std::move(origin)),
      whole_body_wanted_(!asks_for_range(request)),
      stall_limit_(options.stall_timeout),
      rate_limit_(options.rate_limit) {}

// Called by libcurl at least once a second: a transfer with no new byte, sent or received, for
// the stall limit is abandoned. Waiting for a reply counts as stalled too.
int Transfer::on_progress(void* self, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
    auto* t = static_cast<Transfer*>(self);
    const auto now = std::chrono::steady_clock::now();
    if (received + sent != t->seen_) {
        t->seen_ = received + sent;
        t->last_byte_ = now;
        return 0;
    }
    if (now - t->last_byte_ < t->stall_limit_) return 0;
    t->stalled_ = true;
    return 1;
}

size_t Transfer::on_data(char* data, size_t, size_t size, void* self) {
    auto* t = static_cast<Transfer*>(self);
    if (!t->begin()) return CURL_WRITEFUNC_ERROR;
    try {
        if (t->rate_limit_) t->rate_limit_->take(size);
        t->sink_.write(data, size);
    } catch (...) {
        t->failure_ = std::current_exception();
        return CURL_WRITEFUNC_ERROR;
    }
    return size;
}

// Runs once a connection is ready and before each request goes out on it, redirects included: the
// one moment to stop a form from being posted to another origin.
int Transfer::on_prereq(void* self, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(self);
    long redirects = 0;
    curl_easy_getinfo(t->curl_, CURLINFO_REDIRECT_COUNT, &redirects);
    t->sent_after_redirects_ = redirects;
    if (t->origin_.empty()) return CURL_PREREQFUNC_OK;
    try {
        const char* url = nullptr;
        curl_easy_getinfo(t->curl_, CURLINFO_EFFECTIVE_URL, &url);
        const auto target = url ? origin_of(url) : std::nullopt;
        if (!target) throw HttpError(t->where_ + ": cannot tell where a redirect leads; not following it");
        if (*target == t->origin_) return CURL_PREREQFUNC_OK;
        t->refused_origin_ = *target;
    } catch (...) {
        t->failure_ = std::current_exception();
    }
    return CURL_PREREQFUNC_ABORT;
}

std::string Transfer::final_header(const char* name) const {
    curl_header* header = nullptr;
    // The final reply's own headers only: not a redirect's, not trailers.
    if (curl_easy_header(curl_, name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK) return {};
    return header->value;
}

bool Transfer::begin() {
    if (begun_) return true;
    begun_ = true;
    ReplyHead head;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &head.status);
    try {
        if (whole_body_wanted_) refuse_partial_content(head.status);
        head.content_range = final_header("Content-Range");
        head.etag = final_header("ETag");
        head.last_modified = final_header("Last-Modified");
        head.retry_after = final_header("Retry-After");
        curl_off_t length = -1;
        if (curl_easy_getinfo(curl_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
            head.content_length = static_cast<std::uint64_t>(length);
        }
        sink_.begin(head);
    } catch (...) {
        failure_ = std::current_exception();
        return false;
    }
    return true;
}

// A part taken for the whole would be saved as the file and reported complete.
void Transfer::refuse_partial_content(long status) const {
    if (status == 206) throw HttpError(where_ + ": partial content (status 206) to a request for the whole body");
    curl_header* header = nullptr;
    if (curl_easy_header(curl_, "Content-Range", 0, CURLH_HEADER, -1, &header) == CURLHE_OK) {
        throw HttpError(where_ + ": partial content (a Content-Range header) to a request for the whole body");
    }
}

bool Transfer::last_request_sent() const {
    long redirects = 0;
    curl_easy_getinfo(curl_, CURLINFO_REDIRECT_COUNT, &redirects);
    return sent_after_redirects_ >= 0 && sent_after_redirects_ == redirects;
}

bool Transfer::silent_for(std::chrono::seconds limit) const {
    return std::chrono::steady_clock::now() - last_byte_ + std::chrono::seconds(1) >= limit;
}

long Transfer::outcome(CURLcode code, const char* error_buffer, const Options& options) {
    const std::string& where = where_;
    if (failure_) std::rethrow_exception(failure_);
    if (stalled_) throw stall_error(where, options);
    if (!refused_origin_.empty()) {
        throw HttpError(where + ": refusing a redirect to " + refused_origin_ +
                        ": this request follows redirects within " + origin_ + " only");
    }
    // No request has an overall time limit: a time-out once the request was sent is the low-speed
    // rule, which may beat the stall check by a progress call when the two limits are equal.
    if (code == CURLE_OPERATION_TIMEDOUT && last_request_sent()) {
        if (silent_for(std::chrono::seconds(options.stall_timeout))) throw stall_error(where, options);
        throw HttpError(where + ": less than " + std::to_string(low_speed_limit(options)) + " bytes a second for " +
                            std::to_string(options.low_speed_time) +
                            " seconds (http/low-speed-limit, http/low-speed-time), transfer abandoned",
                        Remedy::wait);
    }
    if (code != CURLE_OK) {
        std::string detail = error_buffer[0] ? error_buffer : curl_easy_strerror(code);
        if (code == CURLE_PEER_FAILED_VERIFICATION && !proxy_certificate_refused(curl_)) {
            detail += " (if the portal uses its own certificate authority, name its CA bundle in tls/ca-file)";
        }
        long os_error = 0;
        curl_easy_getinfo(curl_, CURLINFO_OS_ERRNO, &os_error);
        const Remedy remedy = remedy_of_code(code, os_error, detail);
        if (auto failure = proxy_failure(curl_, code, detail, remedy, where, options.proxy)) throw *failure;
        // libcurl may name the proxy, credentials and all, also where the request went straight.
        throw HttpError(where + ": " + without_credentials(detail, options.proxy), remedy);
    }
    if (!begin()) std::rethrow_exception(failure_);

    long status = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

// Bytes that a reply on a kept-alive connection left behind past its length are read as the start
// of the next reply, which then fails in its status line: HTTP/0.9 (refused) or a weird reply.
// Only then (no status known, no body byte delivered, no new connection made) is the request
// worth sending again on a fresh connection. libcurl itself re-sends only when a reused connection
// gave no byte at all.
bool Transfer::worth_resending(CURLcode code) const {
    if (code != CURLE_UNSUPPORTED_PROTOCOL && code != CURLE_WEIRD_SERVER_REPLY) return false;
    if (begun_ || failure_ || !refused_origin_.empty()) return false;
    long status = 0;
    long connects = 0;
    if (curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 0) return false;
    return curl_easy_getinfo(curl_, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK && connects == 0;
}

}  // namespace brenvik::net

#include "net/transfer.h"

#include "net/origin.h"
#include "net/request_check.h"

namespace brenvik::net {

Transfer::Transfer(CURL* curl, Sink& sink, const Request& request, const Options& options, std::string where,
                   std::string origin)
    : curl_(curl),
      sink_(sink),
      where_(std::move(where)),
      origin_(std::move(origin)),
      whole_body_wanted_(!asks_for_range(request)),
      stall_limit_(options.stall_timeout) {}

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

}  // namespace brenvik::net

#include "net/http.h"

#include "net/curl_handle.h"
#include "net/easy_options.h"
#include "net/origin.h"
#include "net/request_check.h"
#include "net/transfer.h"

#include <cctype>
#include <chrono>
#include <exception>
#include <unistd.h>

namespace brenvik::net {

namespace {

constexpr std::size_t max_reply_size = 16 * 1024 * 1024;

// Collects a small reply in memory.
class StringSink : public Sink {
public:
    explicit StringSink(std::string where) : where_(std::move(where)) {}
    void begin(const ReplyHead& head) override { retry_after = head.retry_after; }
    void write(const char* data, std::size_t size) override {
        if (body.size() + size > max_reply_size) throw HttpError(where_ + ": reply larger than 16 MiB");
        body.append(data, size);
    }
    std::string body;
    std::string retry_after;

private:
    std::string where_;
};

void init_library_once() {
    static const bool done = [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw HttpError("cannot initialise libcurl");
        return true;
    }();
    (void)done;
}

CurlSlist header_list(const Request& request, const std::string& where) {
    CurlSlist headers;
    for (const Header& h : request.headers) {
        const std::string line = h.name + ": " + h.value;
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        if (!grown) throw HttpError(where + ": out of memory");
        (void)headers.release();
        headers.reset(grown);
    }
    return headers;
}

// Bytes that a reply on a kept-alive connection left behind past its length are read as the start
// of the next reply, which then fails in its status line: HTTP/0.9 (refused) or a weird reply.
// Only then (no status known, no body byte delivered, no new connection made) is the request
// worth sending again on a fresh connection. libcurl itself re-sends only when a reused connection
// gave no byte at all.
bool broken_by_an_old_connection(CURL* curl, CURLcode code, const Transfer& transfer) {
    if (code != CURLE_UNSUPPORTED_PROTOCOL && code != CURLE_WEIRD_SERVER_REPLY) return false;
    if (transfer.begun() || transfer.failure() || !transfer.refused_origin().empty()) return false;
    long status = 0;
    long connects = 0;
    if (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 0) return false;
    return curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK && connects == 0;
}

// Leaves the handle pointing at nothing of the call that used it; connection, TLS session and
// DNS caches stay.
class ResetOnExit {
public:
    explicit ResetOnExit(CURL* curl) : curl_(curl) {}
    ~ResetOnExit() { curl_easy_reset(curl_); }
    ResetOnExit(const ResetOnExit&) = delete;
    ResetOnExit& operator=(const ResetOnExit&) = delete;

private:
    CURL* curl_;
};

// The origin redirects must stay within; empty when any https redirect may be followed.
std::string own_origin(const Request& request, const std::string& where) {
    if (request.redirects == Redirects::any_https) return "";
    auto origin = origin_of(request.url);
    if (!origin) throw HttpError(where + ": cannot take the URL apart");
    return std::move(*origin);
}

// What every attempt at one request shares.
struct Attempt {
    CURL* curl;
    char* error;  // CURL_ERROR_SIZE bytes
    const Request& request;
    const Options& options;
    curl_slist* headers;
    const std::string& where;
};

// One attempt: a reset handle (which keeps the connection, TLS session and DNS caches), its
// options, and the transfer.
CURLcode perform(const Attempt& at, Transfer& transfer, Connection connection) {
    curl_easy_reset(at.curl);
    at.error[0] = '\0';
    set_easy_options(at.curl, at.request, at.options, at.headers, transfer, at.error, connection, at.where);
    return curl_easy_perform(at.curl);
}

HttpError stall_error(const std::string& where, const Options& options) {
    return HttpError(where + ": no data for " + std::to_string(options.stall_timeout) +
                         " seconds (http/stall-timeout), transfer abandoned",
                     Remedy::wait);
}

// Failures that say nothing about the request itself: the next attempt may well get through. A
// refused certificate, a URL that can't be used or a protocol error would fail the same way.
Remedy remedy_of_code(CURLcode code) {
    switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING: return Remedy::wait;
    default: return Remedy::none;
    }
}

// The status, or the HttpError (or the sink's exception) that ended the attempt.
long finish(const Attempt& at, CURLcode code, Transfer& transfer) {
    const std::string& where = at.where;
    const Options& options = at.options;
    if (transfer.failure()) std::rethrow_exception(transfer.failure());
    if (transfer.stalled()) throw stall_error(where, options);
    if (!transfer.refused_origin().empty()) {
        throw HttpError(where + ": refusing a redirect to " + transfer.refused_origin() +
                        ": this request follows redirects within " + transfer.origin() + " only");
    }
    // No request has an overall time limit: a time-out once the request was sent is the low-speed
    // rule, which may beat the stall check by a progress call when the two limits are equal.
    if (code == CURLE_OPERATION_TIMEDOUT && transfer.last_request_sent()) {
        if (transfer.silent_for(std::chrono::seconds(options.stall_timeout))) throw stall_error(where, options);
        throw HttpError(where + ": less than " + std::to_string(options.low_speed_limit) + " bytes a second for " +
                            std::to_string(options.low_speed_time) +
                            " seconds (http/low-speed-limit, http/low-speed-time), transfer abandoned",
                        Remedy::wait);
    }
    if (code != CURLE_OK) {
        std::string detail = at.error[0] ? at.error : curl_easy_strerror(code);
        if (code == CURLE_PEER_FAILED_VERIFICATION) {
            detail += " (if the portal uses its own certificate authority, name its CA bundle in tls/ca-file)";
        }
        throw HttpError(where + ": " + detail, remedy_of_code(code));
    }
    if (!transfer.begin()) std::rethrow_exception(transfer.failure());

    long status = 0;
    curl_easy_getinfo(at.curl, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

}  // namespace

struct Client::Handle {
    CurlEasy curl;
    char error[CURL_ERROR_SIZE] = {};
};

Client::Client(Options options) : options_(std::move(options)), handle_(std::make_unique<Handle>()) {
    init_library_once();
    handle_->curl.reset(curl_easy_init());
    if (!handle_->curl) throw HttpError("cannot create a libcurl handle");
}

Client::~Client() = default;

long Client::stream(const Request& request, Sink& sink) {
    check_request(request);
    const std::string where = describe(request);
    if (!is_https(request.url)) throw HttpError(where + ": refusing a URL that is not https");
    const CurlSlist headers = header_list(request, where);
    const std::string origin = own_origin(request, where);
    CURL* curl = handle_->curl.get();
    const ResetOnExit reset(curl);
    const Attempt at{curl, handle_->error, request, options_, headers.get(), where};

    Transfer first(curl, sink, request, options_, where, origin);
    const CURLcode code = perform(at, first, Connection::reuse);
    if (!broken_by_an_old_connection(curl, code, first)) return finish(at, code, first);
    Transfer again(curl, sink, request, options_, where, origin);
    return finish(at, perform(at, again, Connection::fresh), again);
}

Response Client::fetch(const Request& request) {
    check_request(request);
    StringSink sink(describe(request));
    const long status = stream(request, sink);
    return Response{status, std::move(sink.body), std::move(sink.retry_after)};
}

bool is_https(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    if (url.size() < scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
    }
    return true;
}

std::string redact(const std::string& url) {
    const auto cut = url.find_first_of("?#");
    return cut == std::string::npos ? url : url.substr(0, cut);
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
    init_library_once();
    std::string text;
    for (const auto& [name, value] : fields) {
        if (!text.empty()) text += '&';
        for (const std::string* part : {&name, &value}) {
            char* escaped = curl_easy_escape(nullptr, part->data(), static_cast<int>(part->size()));
            if (!escaped) throw HttpError("cannot form-encode a request field");
            text += escaped;
            curl_free(escaped);
            if (part == &name) text += '=';
        }
    }
    return text;
}

namespace {
struct ProcessClient {
    Client* client = nullptr;
    pid_t owner = 0;
};
ProcessClient& process_state() {
    static ProcessClient state;
    return state;
}
}  // namespace

Client& process_client(const Options& options) {
    ProcessClient& state = process_state();
    if (!state.client || state.owner != ::getpid()) {
        // A client inherited through fork shares its sockets with the parent: leave it untouched
        // (no close, no TLS shutdown on the parent's connections) and make this process its own.
        state.client = new Client(options);
        state.owner = ::getpid();
    }
    return *state.client;
}

}  // namespace brenvik::net

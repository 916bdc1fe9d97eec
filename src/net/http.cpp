#include "net/http.h"

#include "net/connection_cache.h"
#include "net/curl_handle.h"
#include "net/easy_options.h"
#include "net/origin.h"
#include "net/request_check.h"
#include "net/transfer.h"
#include "os/this_process.h"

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

}  // namespace

struct Client::Handle {
    ConnectionCache connections;  // first: it outlives the handle that uses it
    CurlEasy curl;
    char error[CURL_ERROR_SIZE] = {};
};

Client::Client(Options options) : options_(std::move(options)) {
    init_library_once();
    handle_ = std::make_unique<Handle>();
    handle_->curl.reset(curl_easy_init());
    if (!handle_->curl) throw HttpError("cannot create a libcurl handle");
    handle_->connections.attach(handle_->curl.get(), "the HTTP client");
}

Client::~Client() = default;

ConnectionCache& Client::connections() const { return handle_->connections; }

long Client::stream(const Request& request, Sink& sink) {
    const std::string where = check_before_sending(request);
    const CurlSlist headers = header_list(request, where);
    const std::string origin = own_origin(request, where);
    CURL* curl = handle_->curl.get();
    const ResetOnExit reset(curl);
    const Attempt at{curl, handle_->error, request, options_, headers.get(), where};

    Transfer first(curl, sink, request, options_, where, origin);
    const CURLcode code = perform(at, first, Connection::reuse);
    if (!first.worth_resending(code)) return first.outcome(code, handle_->error, options_);
    Transfer again(curl, sink, request, options_, where, origin);
    return again.outcome(perform(at, again, Connection::fresh), handle_->error, options_);
}

Response Client::fetch(const Request& request) {
    check_request(request);
    StringSink sink(describe(request));
    const long status = stream(request, sink);
    return Response{status, std::move(sink.body), std::move(sink.retry_after)};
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
    if (!state.client || state.owner != os::this_process()) {
        // A client inherited through fork shares its sockets with the parent: leave it untouched
        // (no close, no TLS shutdown on the parent's connections) and make this process its own.
        state.client = new Client(options);
        state.owner = os::this_process();
    }
    return *state.client;
}

}  // namespace brenvik::net

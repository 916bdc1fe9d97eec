#include "net/http.h"

#include "net/curl_handle.h"

#include <cctype>
#include <chrono>
#include <exception>
#include <optional>
#include <unistd.h>

namespace brenvik::net {

namespace {

constexpr std::size_t max_reply_size = 16 * 1024 * 1024;
constexpr long receive_buffer = 128 * 1024;

const char* method_name(Method method) { return method == Method::post ? "POST" : "GET"; }


using Clock = std::chrono::steady_clock;

// Carries a body to its sink from inside libcurl's callbacks, which must not throw.
struct Transfer {
    CURL* curl = nullptr;
    Sink* sink = nullptr;
    std::chrono::seconds stall_limit{};
    bool begun = false;
    bool stalled = false;
    std::exception_ptr failure;
    curl_off_t seen = -1;
    Clock::time_point last_byte = Clock::now();

    // Called by libcurl at least once a second: a transfer with no new byte, sent or received, for
    // the stall limit is abandoned. Waiting for a reply counts as stalled too.
    static int on_progress(void* self, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
        auto* t = static_cast<Transfer*>(self);
        const Clock::time_point now = Clock::now();
        if (received + sent != t->seen) {
            t->seen = received + sent;
            t->last_byte = now;
            return 0;
        }
        if (now - t->last_byte < t->stall_limit) return 0;
        t->stalled = true;
        return 1;
    }

    bool begin() {
        if (begun) return true;
        begun = true;
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        try {
            sink->begin(status);
        } catch (...) {
            failure = std::current_exception();
            return false;
        }
        return true;
    }

    static size_t on_data(char* data, size_t, size_t size, void* self) {
        auto* t = static_cast<Transfer*>(self);
        if (!t->begin()) return CURL_WRITEFUNC_ERROR;
        try {
            t->sink->write(data, size);
        } catch (...) {
            t->failure = std::current_exception();
            return CURL_WRITEFUNC_ERROR;
        }
        return size;
    }
};

// Collects a small reply in memory.
class StringSink : public Sink {
public:
    explicit StringSink(std::string where) : where_(std::move(where)) {}
    void begin(long) override {}
    void write(const char* data, std::size_t size) override {
        if (body.size() + size > max_reply_size) throw HttpError(where_ + ": reply larger than 16 MiB");
        body.append(data, size);
    }
    std::string body;

private:
    std::string where_;
};

std::string describe(const Request& request) {
    return std::string(method_name(request.method)) + " " + redact(request.url);
}

void init_library_once() {
    static const bool done = [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw HttpError("cannot initialise libcurl");
        return true;
    }();
    (void)done;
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
    const std::string where = describe(request);
    if (!is_https(request.url)) throw HttpError(where + ": refusing a URL that is not https");

    CURL* curl = handle_->curl.get();
    // reset keeps the connection cache, the TLS session cache and the DNS cache.
    curl_easy_reset(curl);
    handle_->error[0] = '\0';

    CurlSlist headers;
    for (const Header& h : request.headers) {
        const std::string line = h.name + ": " + h.value;
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        if (!grown) throw HttpError(where + ": out of memory");
        (void)headers.release();
        headers.reset(grown);
    }

    Transfer transfer;
    transfer.curl = curl;
    transfer.sink = &sink;
    transfer.stall_limit = std::chrono::seconds(options_.stall_timeout);
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, handle_->error);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_UNRESTRICTED_AUTH, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options_.ca_file.empty()) {
        curl_easy_setopt(curl, CURLOPT_CAINFO, options_.ca_file.c_str());
        curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, options_.connect_timeout);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, receive_buffer);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "brenvik-cli/" BRENVIK_VERSION);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Transfer::on_data);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    if (request.method == Method::post) {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.c_str());
    }

    const CURLcode code = curl_easy_perform(curl);
    // Nothing may point at this call's locals once it returns.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);

    if (transfer.failure) std::rethrow_exception(transfer.failure);
    if (transfer.stalled) {
        throw HttpError(where + ": no data for " + std::to_string(options_.stall_timeout) +
                        " seconds (http/stall-timeout), transfer abandoned");
    }
    if (code != CURLE_OK) {
        std::string detail = handle_->error[0] ? handle_->error : curl_easy_strerror(code);
        if (code == CURLE_PEER_FAILED_VERIFICATION) {
            detail += " (if the portal uses its own certificate authority, name its CA bundle in tls/ca-file)";
        }
        throw HttpError(where + ": " + detail);
    }
    if (!transfer.begin()) std::rethrow_exception(transfer.failure);

    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

Response Client::fetch(const Request& request) {
    StringSink sink(describe(request));
    const long status = stream(request, sink);
    return Response{status, std::move(sink.body)};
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
    std::optional<Options> options;
    Client* client = nullptr;
    pid_t owner = 0;
};
ProcessClient& process_state() {
    static ProcessClient state;
    return state;
}
}  // namespace

void configure(Options options) { process_state().options = std::move(options); }

Client& process_client() {
    ProcessClient& state = process_state();
    if (!state.client || state.owner != ::getpid()) {
        // A client inherited through fork shares its sockets with the parent: leave it untouched
        // (no close, no TLS shutdown on the parent's connections) and make this process its own.
        state.client = new Client(state.options.value_or(Options{}));
        state.owner = ::getpid();
    }
    return *state.client;
}

}  // namespace brenvik::net

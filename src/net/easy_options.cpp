#include "net/easy_options.h"

#include "net/rate_limit.h"

#include <type_traits>

namespace brenvik::net {

namespace {

constexpr long receive_buffer = 128 * 1024;

// curl_easy_setopt takes its value through varargs: only the types libcurl reads may pass.
class Setter {
public:
    Setter(CURL* curl, const std::string& where) : curl_(curl), where_(where) {}

    template <typename T>
    void operator()(CURLoption option, const char* name, T value) const {
        static_assert(std::is_same_v<T, long> || std::is_same_v<T, curl_off_t> || std::is_pointer_v<T>);
        if (const CURLcode code = curl_easy_setopt(curl_, option, value); code != CURLE_OK) {
            throw HttpError(where_ + ": cannot set " + name + ": " + curl_easy_strerror(code));
        }
    }

    // libcurl refuses a new receive buffer size while the handle still holds its buffer, as it does
    // after a transfer that failed before it connected (a host name that did not resolve). That
    // buffer was made at the size every request of the handle asks for, so the refusal is no fault.
    void receive_buffer(long size) const {
        const CURLcode code = curl_easy_setopt(curl_, CURLOPT_BUFFERSIZE, size);
        if (code != CURLE_OK && code != CURLE_BAD_FUNCTION_ARGUMENT) {
            throw HttpError(where_ + ": cannot set CURLOPT_BUFFERSIZE: " + curl_easy_strerror(code));
        }
    }

private:
    CURL* curl_;
    const std::string& where_;
};

// The option's name in a message is its name in the code.
#define BRENVIK_SET(set, option, value) set(option, #option, value)

void set_security(const Setter& set, const Options& options) {
    BRENVIK_SET(set, CURLOPT_PROTOCOLS_STR, "https");
    BRENVIK_SET(set, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    BRENVIK_SET(set, CURLOPT_UNRESTRICTED_AUTH, 0L);
    BRENVIK_SET(set, CURLOPT_SSL_VERIFYPEER, 1L);
    BRENVIK_SET(set, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.ca_file.empty()) {
        BRENVIK_SET(set, CURLOPT_CAINFO, options.ca_file.c_str());
        BRENVIK_SET(set, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
}

// Always set, so that libcurl never reads the environment on its own: the run resolved it once.
// A tunnel to every server: TLS end to end, verified as without a proxy; the request's own headers
// (a bearer token) go inside it only, never in the CONNECT the proxy reads.
void set_proxy(const Setter& set, const Options& options) {
    BRENVIK_SET(set, CURLOPT_PROXY, options.proxy.url.c_str());
    BRENVIK_SET(set, CURLOPT_NOPROXY, options.proxy.no_proxy.c_str());
    if (options.proxy.url.empty()) return;
    BRENVIK_SET(set, CURLOPT_HTTPPROXYTUNNEL, 1L);
    BRENVIK_SET(set, CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
    BRENVIK_SET(set, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
    BRENVIK_SET(set, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    BRENVIK_SET(set, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
}

void set_limits(const Setter& set, const Options& options, Transfer& transfer) {
    BRENVIK_SET(set, CURLOPT_CONNECTTIMEOUT, options.connect_timeout);
    BRENVIK_SET(set, CURLOPT_LOW_SPEED_LIMIT, low_speed_limit(options));
    BRENVIK_SET(set, CURLOPT_LOW_SPEED_TIME, options.low_speed_time);
    BRENVIK_SET(set, CURLOPT_NOPROGRESS, 0L);
    BRENVIK_SET(set, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
    BRENVIK_SET(set, CURLOPT_XFERINFODATA, static_cast<void*>(&transfer));
    BRENVIK_SET(set, CURLOPT_FOLLOWLOCATION, 1L);
    BRENVIK_SET(set, CURLOPT_MAXREDIRS, 10L);
    BRENVIK_SET(set, CURLOPT_PREREQFUNCTION, &Transfer::on_prereq);
    BRENVIK_SET(set, CURLOPT_PREREQDATA, static_cast<void*>(&transfer));
}

void set_request(const Setter& set, const Request& request, const Options& options, curl_slist* headers,
                 Transfer& transfer) {
    BRENVIK_SET(set, CURLOPT_URL, request.url.c_str());
    BRENVIK_SET(set, CURLOPT_USERAGENT, "brenvik-cli/" BRENVIK_VERSION);
    BRENVIK_SET(set, CURLOPT_HTTPHEADER, headers);
    // Under a rate limit, smaller pieces keep each wait for the budget short.
    set.receive_buffer(options.rate_limit ? options.rate_limit->piece_size(receive_buffer) : receive_buffer);
    BRENVIK_SET(set, CURLOPT_WRITEFUNCTION, &Transfer::on_data);
    BRENVIK_SET(set, CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
    if (request.method == Method::post) {
        BRENVIK_SET(set, CURLOPT_POST, 1L);
        BRENVIK_SET(set, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        BRENVIK_SET(set, CURLOPT_POSTFIELDS, request.body.c_str());
    }
}

}  // namespace

void set_easy_options(CURL* curl, const Request& request, const Options& options, curl_slist* headers,
                      Transfer& transfer, char* error_buffer, Connection connection, const std::string& where) {
    const Setter set(curl, where);
    BRENVIK_SET(set, CURLOPT_ERRORBUFFER, error_buffer);
    BRENVIK_SET(set, CURLOPT_NOSIGNAL, 1L);
    if (connection == Connection::fresh) BRENVIK_SET(set, CURLOPT_FRESH_CONNECT, 1L);
    set_security(set, options);
    set_proxy(set, options);
    set_limits(set, options, transfer);
    set_request(set, request, options, headers, transfer);
}

#undef BRENVIK_SET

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


}  // namespace brenvik::net

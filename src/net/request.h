#pragma once

// What a request and its reply are, in plain types: the words that the HTTP client and its callers
// share, and two rules about URLs.

#include "net/proxy.h"
#include "net/retry.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenvik::net {

class RateLimit;

struct Options {
    std::string ca_file;          // PEM bundle trusted instead of the system store; empty: system store
    long connect_timeout = 30;    // seconds to establish a connection
    long stall_timeout = 120;     // seconds without one received byte before a transfer is abandoned
    long low_speed_limit = 1024;  // bytes a second; a transfer slower than this ...
    long low_speed_time = 120;    // ... for this many seconds is abandoned (limit 0: never)
    const RateLimit* rate_limit = nullptr;  // the run's shared budget of received bytes; null: none
    Proxy proxy{};                // every request through it as a tunnel, but to hosts of its no-proxy list
};

struct Header {
    std::string name;
    std::string value;
};

enum class Method { get, post };

// Which redirects a request follows (https only, either way).
enum class Redirects {
    any_https,    // to any host
    same_origin,  // within the request's own scheme, host and port; one elsewhere is an HttpError
};

struct Request {
    Method method = Method::get;
    std::string url;
    std::vector<Header> headers;  // sent in this order, after the client's own
    std::string body;             // sent with post; curl adds its form Content-Type unless a header sets one
    Redirects redirects = Redirects::any_https;
};

struct Response {
    long status = 0;
    std::string body;
    std::string retry_after;  // the reply's Retry-After header; empty when it has none
};

// The final reply's status and the headers that say what a body is (redirects followed). A header
// the reply does not carry is empty.
struct ReplyHead {
    long status = 0;
    std::string content_range;
    std::string etag;
    std::string last_modified;
    std::string retry_after;
    std::optional<std::uint64_t> content_length;  // the body's length as the reply gives it; absent when it does not
};

// Receives a streamed reply body.
class Sink {
public:
    virtual ~Sink() = default;
    // Called once, with the final reply's status and headers, before any body byte and also when
    // the body is empty.
    virtual void begin(const ReplyHead& head) = 0;
    // A piece of the body. May throw: the transfer stops and the exception reaches the caller.
    virtual void write(const char* data, std::size_t size) = 0;
};

// A transfer that could not be completed: no connection, TLS refused, a timeout, a broken body.
// The message names the method and the URL as redact() shows it (no query, which may hold a
// signature; no user-info, which may hold a password). Its remedy is Remedy::wait for what time
// may cure (a connection that could not be made or was dropped, a TLS handshake broken off, a body
// cut short, a stall, the low-speed rule), else Remedy::none.
class HttpError : public Failure {
public:
    using Failure::Failure;
};

// Whether the URL's scheme is https (in any case).
bool is_https(std::string_view url);

// The URL without its query and fragment, and with any user-info shown as "***", for messages:
// "https://***@host/path".
std::string redact(const std::string& url);

}  // namespace brenvik::net

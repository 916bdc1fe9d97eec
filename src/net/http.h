#pragma once

#include "net/retry.h"

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brenvik::net {

struct Options {
    std::string ca_file;          // PEM bundle trusted instead of the system store; empty: system store
    long connect_timeout = 30;    // seconds to establish a connection
    long stall_timeout = 120;     // seconds without one received byte before a transfer is abandoned
    long low_speed_limit = 1024;  // bytes a second; a transfer slower than this ...
    long low_speed_time = 120;    // ... for this many seconds is abandoned (limit 0: never)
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
// The message names the method and the URL (without its query, which may hold a signature). Its
// remedy is Remedy::wait for what time may cure (a connection that could not be made or was
// dropped, a body cut short, a stall, the low-speed rule), else Remedy::none.
class HttpError : public Failure {
public:
    using Failure::Failure;
};

// The one door to HTTP. https only, redirects included; certificates and host names verified.
// One libcurl handle for its whole life, so later requests reuse connections, TLS sessions and
// DNS answers. Not thread-safe, not to be shared across fork.
class Client {
public:
    explicit Client(Options options);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // The whole reply in memory (service replies are small; more than 16 MiB is an HttpError).
    Response fetch(const Request& request);

    // What the client was made with, for transfers made beside it (Streams).
    const Options& options() const { return options_; }

    // Streams the body into `sink`. Returns the final status.
    long stream(const Request& request, Sink& sink);

    // Both follow redirects (https only; with Redirects::same_origin only within the request's
    // origin, and one elsewhere is an HttpError naming the target before anything is sent there).
    // An Authorization header goes to the first host only, never to another host reached by a
    // redirect, so a bearer token stays with its service.
    // HttpError, before anything is sent, for a URL holding a control character or a space and for
    // a header holding a control character (the message names the header, never shows the value).
    // A transfer with no byte moving for stall_timeout seconds, or slower than low_speed_limit
    // bytes a second for low_speed_time seconds, is abandoned with an HttpError naming the rule.
    // A request without a Range header that gets partial content (status 206, or a Content-Range
    // header) is an HttpError before the sink hears of it.
    // A request whose reply on a reused connection is broken in its status line (bytes another
    // reply left behind) is sent once more on a new connection; no sink has seen anything then.

private:
    struct Handle;

    Options options_;
    std::unique_ptr<Handle> handle_;
};

// Whether the URL's scheme is https (in any case).
bool is_https(std::string_view url);

// The URL without its query and fragment, for messages.
std::string redact(const std::string& url);

// `application/x-www-form-urlencoded` text of the fields, in their order.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);

// This process's client, made with `options` on first use in it, so that a process's requests share
// its connections; later calls in the same process get that client. A worker process gets its own
// after fork. Every caller of one run passes the run's options.
Client& process_client(const Options& options);

}  // namespace brenvik::net

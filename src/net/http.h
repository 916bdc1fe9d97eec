#pragma once

#include "net/request.h"

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brenvik::net {

class ConnectionCache;

// The one door to HTTP. https only, redirects included; certificates and host names verified, also
// through the options' proxy, which carries every request in a tunnel but to hosts of its no-proxy.
// One libcurl handle for its whole life, so later requests reuse connections, TLS sessions and
// DNS answers, which transfers made beside it (Streams) share. Not thread-safe, not to be shared
// across fork.
class Client {
public:
    explicit Client(Options options);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // The whole reply in memory (service replies are small; more than 16 MiB is an HttpError).
    Response fetch(const Request& request);

    // What the client was made with and its connection cache, for transfers made beside it
    // (Streams), which must end before it does.
    const Options& options() const { return options_; }
    ConnectionCache& connections() const;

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

// `application/x-www-form-urlencoded` text of the fields, in their order.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);

// This process's client, made with `options` on first use in it, so that a process's requests share
// its connections; later calls in the same process get that client. A worker process gets its own
// after fork. Every caller of one run passes the run's options.
Client& process_client(const Options& options);

}  // namespace brenvik::net

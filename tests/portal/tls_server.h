#pragma once

#include "portal/ssl_handles.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

namespace brenvik::portal {

// What a route may know and decide about the connection its request came on.
struct ConnectionContext {
    std::uint64_t id = 0;
    std::string raw;     // the current request's bytes as read so far (head and a capped body)
    bool reset = false;  // set by a route: nothing more is written, the connection is reset
    // Set by a route for the current request only:
    std::optional<std::string> raw_reply;  // written verbatim instead of httplib's reply ...
    std::size_t raw_first_write = 0;       // ... in one write, or this many bytes and then the rest
    bool close_after_reply = false;        // the connection closes after the raw reply
    int drip_ms = 0;                       // above 0: the reply's body goes out one byte every drip_ms
    httplib::Ranges* ranges = nullptr;     // httplib's parse of the Range header, which it applies to
                                           // whatever the reply is: a route that answers otherwise clears it
    std::uint64_t recorded = 0;            // the request's sequence number in the record; 0: not recorded
    // The reply's head goes out with the first piece of its body, in one TLS record, as servers send
    // a small reply: set for replies whose body is ready at once (no fault, no pacing).
    bool head_with_body = false;
    // For the whole connection:
    bool over_limit = false;  // its client address had too many connections open when it came
    std::chrono::steady_clock::time_point paced_until;  // when the rate limit lets the next body byte go
};

// The context of the connection this thread is serving; null outside the portal's threads.
ConnectionContext* current_connection();

struct TlsServerOptions {
    std::size_t threads = 64;        // concurrent connections served; more wait in the queue
    time_t keep_alive_seconds = 30;  // an idle connection is closed after this
    time_t io_timeout_seconds = 30;  // a handshake, read or write that makes no progress
    std::size_t max_connections_per_address = 0;  // above this many open, a connection is over_limit; 0: no limit
};

// cpp-httplib's routing and HTTP handling over TLS connections that the portal runs itself, so
// that it sees the raw request bytes (header order and spelling), knows which connection a request
// came on, and can break or reset a connection on purpose. Binds 127.0.0.1 only.
class TlsServer : public httplib::Server {
public:
    TlsServer(SslCtx context, TlsServerOptions options);
    ~TlsServer() override;
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;

    // Binds 127.0.0.1:port (0: an ephemeral port) and returns the port. Throws std::runtime_error.
    int bind_loopback(int port);
    // Serves on a thread of its own; returns once the server accepts connections.
    void start();
    // Stops accepting, ends every open connection (also one blocked in a read or a write) and
    // joins all threads. Idempotent; the destructor calls it.
    void stop_all();

    std::uint64_t connections_accepted() const { return next_connection_ - 1; }

private:
    bool process_and_close_socket(socket_t sock) override;

    class Registry {
    public:
        void add(int fd);
        void remove(int fd);
        void shutdown_all();

    private:
        std::mutex mutex_;
        std::set<int> fds_;
    };

    // Open connections per client address.
    class AddressCount {
    public:
        std::size_t add(const std::string& address);  // the count with this one
        void remove(const std::string& address);

    private:
        std::mutex mutex_;
        std::map<std::string, std::size_t> open_;
    };

    SslCtx context_;
    TlsServerOptions options_;
    Registry open_;
    AddressCount per_address_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> finished_{false};
    std::atomic<std::uint64_t> next_connection_{1};
    std::thread thread_;
};

// A server TLS context for the given credentials: TLS 1.2 and later.
SslCtx make_server_context(EVP_PKEY* key, X509* cert);

}  // namespace brenvik::portal

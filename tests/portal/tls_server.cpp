#include "portal/tls_server.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <pthread.h>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <sys/socket.h>
#include <unistd.h>

namespace brenvik::portal {

namespace {

thread_local ConnectionContext* current = nullptr;

constexpr std::size_t raw_cap = 256 * 1024;
constexpr int poll_slice_ms = 100;

// Holds one place in the count of its address's open connections.
class AddressSlot {
public:
    explicit AddressSlot(std::function<void()> release) : release_(std::move(release)) {}
    ~AddressSlot() { release_(); }
    AddressSlot(const AddressSlot&) = delete;
    AddressSlot& operator=(const AddressSlot&) = delete;

private:
    std::function<void()> release_;
};

struct ContextScope {
    explicit ContextScope(ConnectionContext& ctx) { current = &ctx; }
    ~ContextScope() { current = nullptr; }
    ContextScope(const ContextScope&) = delete;
    ContextScope& operator=(const ContextScope&) = delete;
};

void set_timeouts(int fd, time_t seconds) {
    timeval tv{};
    tv.tv_sec = seconds;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void address_of(int fd, bool peer, std::string& ip, int& port) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                        : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    if (rc != 0 || addr.ss_family != AF_INET) return;
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    ip = text;
    port = ntohs(in->sin_port);
}

// The request side of one connection, as httplib reads and writes it. Reads are buffered here,
// and what httplib consumes is recorded: httplib reads a request head byte by byte and a body
// by its length, so the bytes consumed during one request are exactly that request.
class TlsStream final : public httplib::Stream {
public:
    TlsStream(SSL* ssl, int fd, ConnectionContext& ctx, const std::atomic<bool>& stopping, time_t timeout)
        : ssl_(ssl), fd_(fd), ctx_(ctx), stopping_(stopping), timeout_ms_(timeout * 1000) {}

    bool is_readable() const override { return pos_ < len_ || SSL_pending(ssl_) > 0; }
    bool is_writable() const override { return !stopping_ && !ctx_.reset; }

    ssize_t read(char* ptr, size_t size) override {
        if (pos_ == len_) {
            const ssize_t filled = fill(timeout_ms_);
            if (filled <= 0) return filled;
        }
        const std::size_t n = std::min(size, len_ - pos_);
        std::memcpy(ptr, buffer_ + pos_, n);
        if (ctx_.raw.size() < raw_cap) ctx_.raw.append(buffer_ + pos_, std::min(n, raw_cap - ctx_.raw.size()));
        pos_ += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (ctx_.reset || stopping_) return -1;
        // httplib's own reply goes nowhere when the route's raw bytes replace it.
        if (ctx_.raw_reply) return static_cast<ssize_t>(size);
        if (ctx_.drip_ms > 0) {
            if (head_done_) return pause(ctx_.drip_ms) ? send(ptr, 1) : -1;
            size = head_part(ptr, size);  // the head goes out whole; httplib hands the rest again
        }
        if (ctx_.head_with_body && !head_done_) {
            size = head_part(ptr, size);
            held_.append(ptr, size);
            return static_cast<ssize_t>(size);
        }
        if (!held_.empty()) {
            held_.append(ptr, size);
            return flush() ? static_cast<ssize_t>(size) : -1;
        }
        return send(ptr, size);
    }

    // Sends a head held for its body. False if the connection broke.
    bool flush() {
        const bool sent = write_all(held_);
        held_.clear();
        return sent;
    }

    // Writes all of `bytes`, past any raw reply or drip. False if the connection broke.
    bool write_all(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = send(bytes.data(), bytes.size());
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // A new request begins: its reply's head has not been written yet.
    void next_request() {
        head_matched_ = 0;
        head_done_ = false;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(fd_, true, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(fd_, false, ip, port); }
    socket_t socket() const override { return fd_; }

    // Waits up to `ms` for something to read, in short slices so that a stopping portal is noticed.
    bool wait_readable(long ms) const {
        if (is_readable()) return true;
        for (long waited = 0; waited < ms && !stopping_; waited += poll_slice_ms) {
            pollfd p{fd_, POLLIN, 0};
            const int rc = ::poll(&p, 1, poll_slice_ms);
            if (rc > 0) return true;
            if (rc < 0 && errno != EINTR) return false;
        }
        return false;
    }

private:
    ssize_t send(const char* ptr, std::size_t size) {
        if (stopping_) return -1;
        const int n = SSL_write(ssl_, ptr, static_cast<int>(std::min<std::size_t>(size, 1u << 30)));
        if (n <= 0) {
            ERR_clear_error();
            return -1;
        }
        return n;
    }

    // How much of `ptr` belongs to the reply's head, up to and including the blank line that ends it
    // (which may arrive split over several writes).
    std::size_t head_part(const char* ptr, std::size_t size) {
        static constexpr std::string_view end = "\r\n\r\n";
        for (std::size_t i = 0; i < size; ++i) {
            head_matched_ = ptr[i] == end[head_matched_] ? head_matched_ + 1 : (ptr[i] == end[0] ? 1 : 0);
            if (head_matched_ == end.size()) {
                head_done_ = true;
                return i + 1;
            }
        }
        return size;
    }

    // Sleeps `ms` in short slices; false if the portal is stopping.
    bool pause(int ms) const {
        for (int slept = 0; slept < ms && !stopping_; slept += poll_slice_ms) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(poll_slice_ms, ms - slept)));
        }
        return !stopping_;
    }

    // >0: bytes now buffered; 0: the peer closed; -1: error or timeout.
    ssize_t fill(long ms) {
        if (SSL_pending(ssl_) == 0 && !wait_readable(ms)) return -1;
        const int n = SSL_read(ssl_, buffer_, sizeof buffer_);
        if (n > 0) {
            pos_ = 0;
            len_ = static_cast<std::size_t>(n);
            return n;
        }
        const int error = SSL_get_error(ssl_, n);
        ERR_clear_error();
        return error == SSL_ERROR_ZERO_RETURN ? 0 : -1;
    }

    SSL* ssl_;
    int fd_;
    ConnectionContext& ctx_;
    const std::atomic<bool>& stopping_;
    long timeout_ms_;
    char buffer_[16384];
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
    std::size_t head_matched_ = 0;  // bytes of "\r\n\r\n" matched at the end of what was written
    bool head_done_ = false;
    std::string held_;  // a head waiting for its body (ConnectionContext::head_with_body)
};

// One accepted socket and its TLS session; closes (or resets) it on every way out.
class Connection {
public:
    Connection(int fd, SSL_CTX* context, std::uint64_t id, const std::atomic<bool>& stopping, time_t timeout)
        : fd_(fd), ssl_(SSL_new(context)), stream_(ssl_.get(), fd, ctx_, stopping, timeout) {
        ctx_.id = id;
        set_timeouts(fd, timeout);
    }
    ~Connection() {
        if (ctx_.reset) {
            const linger hard{1, 0};  // close with RST instead of FIN
            ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        } else if (handshaken_) {
            SSL_shutdown(ssl_.get());
        }
        ERR_clear_error();
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool handshake() {
        if (!ssl_ || SSL_set_fd(ssl_.get(), fd_) != 1) return false;
        handshaken_ = SSL_accept(ssl_.get()) == 1;
        ERR_clear_error();
        return handshaken_;
    }

    ConnectionContext& context() { return ctx_; }
    TlsStream& stream() { return stream_; }

    // Forgets what a route decided for the request before.
    void next_request() {
        ctx_.raw.clear();
        ctx_.raw_reply.reset();
        ctx_.raw_first_write = 0;
        ctx_.close_after_reply = false;
        ctx_.drip_ms = 0;
        ctx_.ranges = nullptr;
        ctx_.recorded = 0;
        ctx_.head_with_body = false;
        stream_.next_request();
    }

    // Writes the route's raw reply, if it set one. False if the connection is to end.
    bool send_raw_reply() {
        if (!ctx_.raw_reply) return true;
        // Written apart, the rest reaches the client as a TLS record of its own, after the first part.
        const std::string_view reply = *ctx_.raw_reply;
        const std::size_t first = std::min(ctx_.raw_first_write, reply.size());
        if (first > 0 && !stream_.write_all(reply.substr(0, first))) return false;
        return stream_.write_all(reply.substr(first)) && !ctx_.close_after_reply;
    }

private:
    int fd_;
    Ssl ssl_;
    ConnectionContext ctx_;
    TlsStream stream_;
    bool handshaken_ = false;
};

}  // namespace

ConnectionContext* current_connection() { return current; }

SslCtx make_server_context(EVP_PKEY* key, X509* cert) {
    SslCtx ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx) throw OpensslError("SSL_CTX_new");
    if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
        SSL_CTX_use_certificate(ctx.get(), cert) != 1 || SSL_CTX_use_PrivateKey(ctx.get(), key) != 1 ||
        SSL_CTX_check_private_key(ctx.get()) != 1) {
        throw OpensslError("server TLS context");
    }
    return ctx;
}

void TlsServer::Registry::add(int fd) {
    const std::lock_guard lock(mutex_);
    fds_.insert(fd);
}

void TlsServer::Registry::remove(int fd) {
    const std::lock_guard lock(mutex_);
    fds_.erase(fd);
}

void TlsServer::Registry::shutdown_all() {
    const std::lock_guard lock(mutex_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
}

std::size_t TlsServer::AddressCount::add(const std::string& address) {
    const std::lock_guard lock(mutex_);
    return ++open_[address];
}

void TlsServer::AddressCount::remove(const std::string& address) {
    const std::lock_guard lock(mutex_);
    if (--open_[address] == 0) open_.erase(address);
}

TlsServer::TlsServer(SslCtx context, TlsServerOptions options) : context_(std::move(context)), options_(options) {
    new_task_queue = [n = options_.threads] { return new httplib::ThreadPool(n); };
    set_keep_alive_max_count(1000000);
    set_keep_alive_timeout(options_.keep_alive_seconds);
    set_payload_max_length(16 * 1024 * 1024);
    set_tcp_nodelay(true);
}

TlsServer::~TlsServer() { stop_all(); }

int TlsServer::bind_loopback(int port) {
    int bound = port;
    if (port == 0) {
        bound = bind_to_any_port("127.0.0.1");
        if (bound <= 0) throw std::runtime_error("cannot bind 127.0.0.1 to an ephemeral port");
    } else if (!bind_to_port("127.0.0.1", port)) {
        throw std::runtime_error("cannot bind 127.0.0.1:" + std::to_string(port));
    }
    // httplib listens with a backlog of 5; parallel clients connecting at once need more.
    ::listen(svr_sock_.load(), 512);
    return bound;
}

void TlsServer::start() {
    thread_ = std::thread([this] {
        // SIGPIPE from a write to a closed connection must not kill the process; threads of the
        // pool inherit this mask.
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGPIPE);
        sigaddset(&block, SIGINT);
        sigaddset(&block, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &block, nullptr);
        listen_after_bind();
        finished_ = true;
    });
    while (!is_running() && !finished_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!is_running()) {
        thread_.join();
        throw std::runtime_error("the portal's server did not start");
    }
}

void TlsServer::stop_all() {
    stopping_ = true;
    if (!thread_.joinable()) return;
    stop();
    // Connections blocked in a read or a write wake up when their socket is shut down.
    while (!finished_) {
        open_.shutdown_all();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    thread_.join();
}

bool TlsServer::process_and_close_socket(socket_t sock) {
    open_.add(sock);
    std::string address;
    int port = 0;
    address_of(sock, true, address, port);
    const std::size_t open_here = per_address_.add(address);
    const AddressSlot slot([&] { per_address_.remove(address); });
    bool ok = false;
    {
        Connection conn(sock, context_.get(), next_connection_++, stopping_, options_.io_timeout_seconds);
        const std::size_t limit = options_.max_connections_per_address;
        conn.context().over_limit = limit > 0 && open_here > limit;
        if (!stopping_ && conn.handshake()) {
            const ContextScope scope(conn.context());
            const long idle_ms = static_cast<long>(keep_alive_timeout_sec_) * 1000;
            // Routes see httplib's own request, so that one can stop httplib applying a Range to its reply.
            const auto setup = [&conn](httplib::Request& req) { conn.context().ranges = &req.ranges; };
            for (std::size_t served = 0; served < keep_alive_max_count_ && !stopping_; ++served) {
                if (!conn.stream().wait_readable(idle_ms)) break;
                conn.next_request();
                bool closed = false;
                ok = process_request(conn.stream(), served + 1 == keep_alive_max_count_, closed, setup);
                if (ok && !conn.stream().flush()) ok = false;  // a head whose reply had no body
                if (!ok || conn.context().reset) break;
                if (!conn.send_raw_reply() || closed || conn.context().close_after_reply) break;
            }
        }
    }
    open_.remove(sock);
    ::close(sock);
    return ok;
}

}  // namespace brenvik::portal

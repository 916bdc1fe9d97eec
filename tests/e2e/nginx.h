#pragma once

// An HTTP/2 server for the end-to-end tests: Debian's nginx, started by the test on 127.0.0.1 with
// `ssl http2` on its listener and a certificate of a throw-away CA of its own. It serves a
// directory of files at /files/ (ranges, strong ETags and If-Range as nginx does them) and passes
// every other request on to an upstream https server (the test portal), so that a client speaks
// HTTP/2 to it whatever the upstream speaks. Its access log tells, per request, the TCP connection
// it came on and the protocol it used.
//
// Contract: it serves from construction until destruction. nginx runs as a single process (no
// master, no workers) that is a child of the test; it is killed when this goes, and the kernel
// kills it too if the test process dies first. Everything it writes (configuration, certificates,
// logs, temporary files) is in a temporary directory of its own, removed with it.

#include "portal/temp_dir.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace brenvik::e2e {

struct NginxOptions {
    std::filesystem::path root;  // the files served at /files/<relative path>; empty: no /files/
    std::string upstream;        // https://HOST:PORT every other request goes on to; empty: those get 404
    std::string rate_limit;      // nginx `limit_rate` of each /files/ reply, e.g. "8m"; empty: unpaced
};

// One line of the access log: a request nginx has finished answering.
struct NginxRequest {
    std::uint64_t connection = 0;  // nginx's serial number of the TCP connection
    std::string protocol;          // "HTTP/2.0", "HTTP/1.1"
    std::string method;
    std::string uri;    // as sent, query included
    int status = 0;
    std::uint64_t body_bytes = 0;
    std::string range;  // the request's Range header; empty if it had none
};

class Nginx {
public:
    // Starts nginx and waits until it accepts connections. Throws std::runtime_error with its
    // error log if it does not start.
    explicit Nginx(NginxOptions options);
    ~Nginx();
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    // Whether nginx is installed (scripts/setup installs it); tests skip without it.
    static bool available();

    int port() const { return port_; }
    std::string base_url() const;  // https://127.0.0.1:PORT
    // The CA of its certificate (valid for 127.0.0.1 and localhost), for a client to trust.
    const std::filesystem::path& ca_file() const { return ca_file_; }

    // The requests answered so far, in the order nginx finished them. nginx logs a request once its
    // reply has gone out, which may be a moment after the client has it: a test that knows what it
    // expects waits for it with requests_once().
    std::vector<NginxRequest> requests() const;
    // requests() as soon as `done` holds for them, or when `most` has passed.
    std::vector<NginxRequest> requests_once(const std::function<bool(const std::vector<NginxRequest>&)>& done,
                                            std::chrono::seconds most = std::chrono::seconds(30)) const;

private:
    void write_config(const NginxOptions& options) const;
    bool start();  // false if nginx exited (its port taken meanwhile)

    portal::TempDir dir_;
    std::filesystem::path ca_file_;
    int port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace brenvik::e2e

#pragma once

// A CONNECT proxy for the end-to-end tests: Debian's tinyproxy, started by the test on 127.0.0.1
// in the foreground with a configuration of its own. Its log tells every request line it read, so
// a test sees each tunnel asked for ("CONNECT 127.0.0.1:PORT HTTP/1.1") and anything else.
//
// Contract: it serves from construction until destruction. tinyproxy runs as a child of the test;
// it is killed when this goes, and the kernel kills it too if the test process dies first.
// Everything it writes (configuration, log) is in a temporary directory of its own, removed with it.

#include "portal/temp_dir.h"

#include <chrono>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace brenvik::e2e {

struct TinyproxyOptions {
    std::string user;  // with password: BasicAuth, every request must carry them (else 407)
    std::string password;
    std::vector<int> connect_ports;  // the only ports a tunnel may lead to (else 403); empty: any
};

class Tinyproxy {
public:
    // Starts tinyproxy and waits until it accepts connections. Throws std::runtime_error with its
    // log if it does not start.
    explicit Tinyproxy(TinyproxyOptions options = {});
    ~Tinyproxy();
    Tinyproxy(const Tinyproxy&) = delete;
    Tinyproxy& operator=(const Tinyproxy&) = delete;

    // Whether tinyproxy is installed (scripts/setup installs it); tests skip without it.
    static bool available();

    int port() const { return port_; }
    std::string url() const;  // http://127.0.0.1:PORT
    // http://USER:PASSWORD@127.0.0.1:PORT, the two given as they are (no %-escapes needed).
    std::string url_with(const std::string& user, const std::string& password) const;

    // Every request line it has read so far, in order ("CONNECT 127.0.0.1:8443 HTTP/1.1").
    std::vector<std::string> requests() const;
    // The targets ("127.0.0.1:8443") of the CONNECT requests among them.
    std::vector<std::string> tunnels() const;
    // tunnels() as soon as `done` holds for them, or when `most` has passed: tinyproxy logs a
    // request a moment after it read it.
    std::vector<std::string> tunnels_once(const std::function<bool(const std::vector<std::string>&)>& done,
                                          std::chrono::seconds most = std::chrono::seconds(20)) const;
    std::string log() const;

private:
    void write_config(const TinyproxyOptions& options) const;
    bool start();  // false if tinyproxy exited (its port taken meanwhile)

    portal::TempDir dir_;
    int port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace brenvik::e2e

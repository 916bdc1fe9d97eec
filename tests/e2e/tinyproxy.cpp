#include "tinyproxy.h"

#include "harness.h"

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace brenvik::e2e {

namespace {

const char* const tinyproxy_binary = "/usr/bin/tinyproxy";
// How tinyproxy's log (LogLevel Connect) introduces each request line it read.
const std::string request_mark = "Request (file descriptor ";

std::string text_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

bool Tinyproxy::available() { return ::access(tinyproxy_binary, X_OK) == 0; }

Tinyproxy::Tinyproxy(TinyproxyOptions options) : dir_("brenvik-tinyproxy-") {
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = free_port();
        write_config(options);
        if (start()) return;
    }
    throw std::runtime_error("tinyproxy did not start:\n" + log() + text_of(dir_.path() / "output.log"));
}

Tinyproxy::~Tinyproxy() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

std::string Tinyproxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string Tinyproxy::url_with(const std::string& user, const std::string& password) const {
    return "http://" + user + ":" + password + "@127.0.0.1:" + std::to_string(port_);
}

void Tinyproxy::write_config(const TinyproxyOptions& options) const {
    const std::string dir = dir_.path().string();
    std::ostringstream c;
    c << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 64\n"
      << "LogFile \"" << dir << "/tinyproxy.log\"\nLogLevel Connect\n"
      << "Allow 127.0.0.1\n";
    if (!options.user.empty()) c << "BasicAuth " << options.user << " " << options.password << "\n";
    for (const int port : options.connect_ports) c << "ConnectPort " << port << "\n";
    std::ofstream out(dir_.path() / "tinyproxy.conf", std::ios::trunc);
    out << c.str();
    if (!out.flush()) throw std::runtime_error(dir + "/tinyproxy.conf: cannot write");
}

bool Tinyproxy::start() {
    const std::string conf = (dir_.path() / "tinyproxy.conf").string();
    const std::string output = (dir_.path() / "output.log").string();
    pid_ = start_server({tinyproxy_binary, "-d", "-c", conf}, output);
    return server_listening(pid_, port_, "tinyproxy", [this] { return log(); });
}

std::string Tinyproxy::log() const { return text_of(dir_.path() / "tinyproxy.log"); }

std::vector<std::string> Tinyproxy::requests() const {
    std::vector<std::string> found;
    std::istringstream in(log());
    for (std::string line; std::getline(in, line);) {
        const auto mark = line.find(request_mark);
        if (mark == std::string::npos) continue;
        const auto colon = line.find("): ", mark);
        if (colon != std::string::npos) found.push_back(line.substr(colon + 3));
    }
    return found;
}

std::vector<std::string> Tinyproxy::tunnels() const {
    std::vector<std::string> found;
    for (const std::string& request : requests()) {
        std::istringstream words(request);
        std::string method, target;
        if (words >> method >> target && method == "CONNECT") found.push_back(target);
    }
    return found;
}

std::vector<std::string> Tinyproxy::tunnels_once(const std::function<bool(const std::vector<std::string>&)>& done,
                                                 std::chrono::seconds most) const {
    const auto deadline = std::chrono::steady_clock::now() + most;
    std::vector<std::string> seen = tunnels();
    while (!done(seen) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        seen = tunnels();
    }
    return seen;
}

}  // namespace brenvik::e2e

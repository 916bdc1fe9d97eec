/*
 * Runs a private nginx for the end-to-end tests, with everything it reads and writes in one
 * temporary directory. The constructor creates that directory's certificate, PEM file and buffer
 * subdirectories once. It then tries up to five times to pick a port, write a configuration naming
 * that port and start nginx on it. The access log uses a custom `log_format` whose seven fields
 * parse_line reads back in the same order. requests() re-reads the whole log on each call, and
 * requests_once() polls it until a test's condition holds. The destructor kills and reaps the
 * process.
 */
#include "nginx.h"

#include "harness.h"
#include "portal/certs.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace brenvik::e2e {

namespace {

// An absolute path, so neither available() nor the launch depends on PATH.
const char* const nginx_binary = "/usr/sbin/nginx";
// Where nginx keeps what it buffers, inside its own directory rather than the system's.
const char* const temp_dirs[] = {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"};

// Writes the certificate and then the private key into one file, and the configuration points both
// `ssl_certificate` and `ssl_certificate_key` at it. The key is written without a cipher, so nginx
// can load it without asking for a passphrase. Opening the file or either write failing throws.
void write_pem(const fs::path& file, const portal::ServerCredentials& credentials) {
    portal::Bio bio(BIO_new_file(file.c_str(), "w"));
    if (!bio || PEM_write_bio_X509(bio.get(), credentials.cert.get()) != 1 ||
        PEM_write_bio_PrivateKey(bio.get(), credentials.key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        throw std::runtime_error(file.string() + ": cannot write the server's certificate and key");
    }
}

// Reads the file as raw bytes. A file that is missing or cannot be opened yields an empty string
// rather than an error.
std::string text_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// One access log line as the log_format below writes it.
std::optional<NginxRequest> parse_line(const std::string& line) {
    // Reads whitespace-separated fields in the `log_format` order. For example, "3 HTTP/2.0 GET
    // /files/a 206 90 bytes=10-" gives connection 3, status 206, 90 body bytes and range
    // "bytes=10-". A line with fewer than seven fields, or a non-numeric connection, status or
    // byte count, gives nullopt.
    std::istringstream in(line);
    NginxRequest r;
    std::string range;
    if (!(in >> r.connection >> r.protocol >> r.method >> r.uri >> r.status >> r.body_bytes >> range)) {
        return std::nullopt;
    }
    // nginx logs "-" for a request without a Range header, and that becomes the empty string
    // NginxRequest documents.
    r.range = range == "-" ? "" : range;
    return r;
}

}  // namespace

// Checks only that the binary exists and is executable by this process; nothing is run.
bool Nginx::available() { return ::access(nginx_binary, X_OK) == 0; }

Nginx::Nginx(NginxOptions options) : dir_("brenvik-nginx-") {
    const portal::ServerCredentials credentials = portal::make_credentials(dir_.path(), portal::CertKind::trusted);
    ca_file_ = credentials.ca_file;
    write_pem(dir_.path() / "server.pem", credentials);
    for (const char* sub : temp_dirs) fs::create_directories(dir_.path() / sub);
    // The port comes from free_port() before nginx binds it, so another process may take it in
    // between. start() then reports false, and the configuration is rewritten with a new port
    // before the next try.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = free_port();
        write_config(options);
        if (start()) return;
    }
    // Only the error log of the last attempt is shown, since each attempt writes to the same file.
    throw std::runtime_error("nginx did not start:\n" + text_of(dir_.path() / "error.log"));
}

Nginx::~Nginx() {
    // Guards the case where no process was ever stored.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

std::string Nginx::base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

void Nginx::write_config(const NginxOptions& options) const {
    const std::string dir = dir_.path().string();
    std::ostringstream c;
    // `daemon off` and `master_process off` keep nginx in the foreground as one process, so pid_
    // is nginx itself and one SIGKILL ends all of it. The pid file and error log stay inside the
    // directory.
    c << "daemon off;\nmaster_process off;\npid " << dir << "/nginx.pid;\n"
      << "error_log " << dir << "/error.log info;\n"
      << "events { worker_connections 512; }\n"
      << "http {\n"
      << "  log_format tests '$connection $server_protocol $request_method $request_uri $status $body_bytes_sent "
         "$http_range';\n"
      << "  access_log " << dir << "/access.log tests;\n";
    // Gives each buffer kind its own subdirectory, matching those the constructor created; for
    // example, "proxy_temp_path <dir>/proxy;".
    for (const char* sub : temp_dirs) c << "  " << sub << "_temp_path " << dir << "/" << sub << ";\n";
    c << "  default_type application/octet-stream;\n"
      << "  server {\n"
      << "    listen 127.0.0.1:" << port_ << " ssl http2;\n"
      << "    ssl_certificate " << dir << "/server.pem;\n"
      << "    ssl_certificate_key " << dir << "/server.pem;\n";
    // `alias` needs the trailing slash so that /files/a/b.txt maps to <root>/a/b.txt. The root is
    // made absolute because nginx would otherwise resolve it against its prefix, the temporary
    // directory.
    if (!options.root.empty()) {
        c << "    location /files/ {\n      alias " << fs::absolute(options.root).string() << "/;\n";
        if (!options.rate_limit.empty()) c << "      limit_rate " << options.rate_limit << ";\n";
        c << "    }\n";
    }
    c << "    location / {\n";
    if (options.upstream.empty()) {
        c << "      return 404;\n";
    } else {
        // Upstream certificates are not verified. With buffering off, each reply is passed on as
        // the upstream sends it rather than after it has been collected.
        c << "      proxy_pass " << options.upstream << ";\n      proxy_ssl_verify off;\n"
          << "      proxy_http_version 1.1;\n      proxy_buffering off;\n";
    }
    c << "    }\n  }\n}\n";
    // Truncates, so each retry replaces the previous attempt's configuration.
    std::ofstream out(dir_.path() / "nginx.conf", std::ios::trunc);
    out << c.str();
    if (!out.flush()) throw std::runtime_error(dir + "/nginx.conf: cannot write");
}

bool Nginx::start() {
    // The trailing slash matters because nginx uses `-p` as a prefix. `-e` sends errors to the
    // directory's log even before the configuration is read.
    const std::string prefix = dir_.path().string() + "/";
    const std::string conf = prefix + "nginx.conf";
    const std::string log = prefix + "error.log";
    const std::string output = prefix + "output.log";
    pid_ = start_server({nginx_binary, "-p", prefix, "-c", conf, "-e", log}, output);
    // The error log is passed as a callable, so it is read when server_listening calls it rather
    // than now.
    return server_listening(pid_, port_, "nginx", [&log] { return text_of(log); });
}

std::vector<NginxRequest> Nginx::requests() const {
    std::vector<NginxRequest> found;
    // Each call reads the whole log again. A line that does not parse, such as one nginx has only
    // partly written, is skipped.
    std::istringstream in(text_of(dir_.path() / "access.log"));
    for (std::string line; std::getline(in, line);) {
        if (auto r = parse_line(line)) found.push_back(std::move(*r));
    }
    return found;
}

std::vector<NginxRequest> Nginx::requests_once(const std::function<bool(const std::vector<NginxRequest>&)>& done,
                                               std::chrono::seconds most) const {
    // `done` is checked before any sleep, so a condition that already holds returns at once. On
    // timeout the last reading is returned without an error, and the caller must check it.
    const auto deadline = std::chrono::steady_clock::now() + most;
    std::vector<NginxRequest> seen = requests();
    while (!done(seen) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        seen = requests();
    }
    return seen;
}

}  // namespace brenvik::e2e

/*
 * Builds and runs the test portal. The constructor prepares a certificate directory and
 * credentials, checks the route prefix, loads users, files and faults into the shared state, then
 * binds a loopback TLS server, installs the routes on it and starts it. After that, most members
 * forward to the state, the request log, the route table or the server. Order matters in the
 * constructor: Routes needs the port that binding returns, and routes must be installed before
 * start(). stop() stops the state before cutting the server's connections.
 */
#include "portal/portal.h"

#include "portal/content.h"
#include "portal/tls_server.h"

#include <stdexcept>

namespace brenvik::portal {

namespace fs = std::filesystem;

namespace {

// With a caller-given directory, creates it and any missing parents and returns its absolute path.
// Otherwise it creates a temporary directory held in `own`, so the directory lasts as long as that
// optional does.
fs::path prepare_cert_dir(const PortalOptions& options, std::optional<TempDir>& own) {
    if (!options.cert_dir.empty()) {
        fs::create_directories(options.cert_dir);
        return fs::absolute(options.cert_dir);
    }
    own.emplace("brenvik-portal-");
    return own->path();
}

// Allows only letters, digits, '/', '-' and '_'. For example, "/api" or "/v1/data" pass, while
// "/api?" fails here.
RoutePaths paths_under(const std::string& prefix) {
    for (char c : prefix) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '/' && c != '-' && c != '_') {
            throw std::invalid_argument("portal prefix '" + prefix + "': only letters, digits, '/', '-', '_'");
        }
    }
    // An empty prefix passes and means no prefix. Otherwise "api" and "/api/" are both rejected.
    if (!prefix.empty() && (prefix.front() != '/' || prefix.back() == '/')) {
        throw std::invalid_argument("portal prefix '" + prefix + "' must start with '/' and not end with it");
    }
    return RoutePaths::under(prefix);
}

}  // namespace

// Members are initialised in declaration order, and own_cert_dir_ comes before credentials_. So
// the optional already exists when prepare_cert_dir emplaces into it, and the temporary directory
// outlives the credentials made in it.
Portal::Portal(PortalOptions options)
    : credentials_(make_credentials(prepare_cert_dir(options, own_cert_dir_), options.certificate)),
      paths_(paths_under(options.prefix)) {
    // With no users given, one default account is added, so the state always starts with at least
    // one user.
    if (options.users.empty()) options.users.push_back({"user", "password", ""});
    for (auto& u : options.users) state_.add_user(std::move(u));
    for (auto& f : options.files) state_.add_file(std::move(f));
    for (auto& f : options.faults) state_.add_fault(std::move(f));
    state_.set_signed_url_lifetime(options.signed_url_lifetime);
    state_.set_access_token_lifetime(options.access_token_lifetime);
    // This is checked before the server is built, so a bad value throws before anything listens.
    if (options.expired_url_status != 403 && options.expired_url_status != 400) {
        throw std::invalid_argument("expired_url_status " + std::to_string(options.expired_url_status) +
                                    ": 403 or 400");
    }

    TlsServerOptions server_options;
    server_options.threads = options.threads;
    server_options.keep_alive_seconds = options.keep_alive_seconds;
    server_options.max_connections_per_address = options.max_connections_per_client;
    server_ = std::make_unique<TlsServer>(make_server_context(credentials_.key.get(), credentials_.cert.get()),
                                          server_options);
    // Returns the port actually bound. With options.port 0, this is the ephemeral port the system
    // chose. Routes need it to build their URLs.
    port_ = server_->bind_loopback(options.port);
    const RouteOptions route_options{options.record, options.rate_limit, options.reply_delay,
                                     options.expired_url_status, options.refusal_delay,
                                     options.bulk_limit,          options.no_bulk_status};
    // Routes holds the state, log and paths members by reference. server_ is declared after
    // routes_, so it is destroyed first.
    routes_ = std::make_unique<Routes>(state_, log_, paths_, port_, route_options);
    routes_->install(*server_);
    server_->start();
}

// Stops serving before any member is destroyed, so server threads are gone by the time the state
// and log they use go away.
Portal::~Portal() { stop(); }

void Portal::stop() {
    state_.stop();
    if (server_) server_->stop_all();
}

// URLs come from Routes, which was built with the bound port.
std::string Portal::base_url() const { return routes_->base_url(); }
std::string Portal::other_base_url() const { return routes_->other_base_url(); }
std::string Portal::token_endpoint() const { return base_url() + paths_.login; }
std::string Portal::data_endpoint() const { return base_url() + paths_.data; }
std::string Portal::drs_endpoint() const { return base_url() + paths_.drs_objects; }
std::string Portal::download_url(const std::string& id) const { return routes_->download_url(id); }

// For id "abc" and the default access id, this gives drs_endpoint() + "/abc/access/https-1".
std::string Portal::access_url(const std::string& id, const std::string& access_id) const {
    return drs_endpoint() + "/" + id + "/access/" + access_id;
}

UserSpec Portal::add_user(UserSpec user) { return state_.add_user(std::move(user)); }

// Returns a copy of the first user in the state's order. It throws std::logic_error if there are
// none.
UserSpec Portal::user() const {
    const auto users = state_.users();
    if (users.empty()) throw std::logic_error("the portal has no user");
    return users.front();
}

// An empty username matches the first user, so it returns the first user's fixed token. Otherwise
// it returns the token of the first user with that name, or throws std::invalid_argument.
std::string Portal::access_token(const std::string& username) const {
    for (const auto& u : state_.users()) {
        if (username.empty() || u.username == username) return u.access_token;
    }
    throw std::invalid_argument("the portal has no user '" + username + "'");
}

std::string Portal::transfer_token(const std::string& path) const { return state_.transfer_token(path); }

FileSpec Portal::add_file(FileSpec file) { return state_.add_file(std::move(file)); }
FileSpec Portal::replace_file(FileSpec file) { return state_.replace_file(std::move(file)); }

// Walks `root` recursively and skips directories, links to non-files and other entries. For
// "sub/a.txt", the id is "f-" plus the first 16 hex digits of the SHA-256 of "sub/a.txt", the name
// is "a.txt" and the path is "/sub/a.txt". generic_string uses '/' on every platform, so ids and
// paths do not depend on the host's separator.
std::vector<FileSpec> Portal::add_directory(const fs::path& root) {
    std::vector<FileSpec> added;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        const std::string relative = fs::relative(entry.path(), root).generic_string();
        FileSpec file;
        file.id = "f-" + sha256_hex(relative).substr(0, 16);
        file.name = entry.path().filename().string();
        file.path = "/" + relative;
        file.disk_file = fs::absolute(entry.path());
        added.push_back(state_.add_file(std::move(file)));
    }
    return added;
}

std::vector<FileSpec> Portal::files() const { return state_.files(); }
std::vector<std::shared_ptr<const StoredFile>> Portal::stored_files() const { return state_.stored_files(); }
void Portal::add_fault(Fault fault) { state_.add_fault(std::move(fault)); }
void Portal::clear_faults() { state_.clear_faults(); }
void Portal::set_signed_url_lifetime(std::chrono::seconds lifetime) { state_.set_signed_url_lifetime(lifetime); }
void Portal::set_access_token_lifetime(std::chrono::seconds lifetime) { state_.set_access_token_lifetime(lifetime); }
// server_ is set in the constructor, so this is valid for the Portal's whole life.
std::uint64_t Portal::connections_accepted() const { return server_->connections_accepted(); }

}  // namespace brenvik::portal

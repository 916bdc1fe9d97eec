#pragma once

#include "portal/certs.h"
#include "portal/model.h"
#include "portal/request_log.h"
#include "portal/routes.h"
#include "portal/state.h"
#include "portal/temp_dir.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brenvik::portal {

class TlsServer;

struct PortalOptions {
    std::filesystem::path cert_dir;  // where ca.pem goes; empty: a directory of the portal's own
    CertKind certificate = CertKind::trusted;
    int port = 0;              // 0: an ephemeral port
    std::string prefix;        // put before every service path, e.g. "/api"
    std::size_t threads = 64;  // connections served at once
    time_t keep_alive_seconds = 30;
    bool record = true;           // keep a record of every request (off for long benchmark runs)
    std::vector<UserSpec> users;  // empty: one user "user" with password "password"
    std::vector<FileSpec> files;
    std::vector<Fault> faults;
};

// The HTTPS test portal: login, data (transfer tokens), DRS objects and signed downloads on
// 127.0.0.1, with a throw-away CA, a record of every request and switchable faults. It serves
// from construction until destruction (or stop()), on threads of its own; every member is
// thread-safe.
class Portal {
public:
    explicit Portal(PortalOptions options = {});
    ~Portal();
    Portal(const Portal&) = delete;
    Portal& operator=(const Portal&) = delete;

    // Where it is.
    int port() const { return port_; }
    std::string base_url() const;                           // https://127.0.0.1:PORT
    std::string other_base_url() const;                     // https://localhost:PORT: the same server, another host
    std::string token_endpoint() const;                     // for api/auth-token-endpoint
    std::string data_endpoint() const;                      // for api/brenvik-data-endpoint
    std::string drs_endpoint() const;                       // for api/drs-object-endpoint
    std::string download_url(const std::string& id) const;  // the signed URL the access reply gives
    std::string access_url(const std::string& id, const std::string& access_id = "https-1") const;
    const std::filesystem::path& ca_file() const { return credentials_.ca_file; }

    // Accounts. The first user is the default one.
    UserSpec add_user(UserSpec user);
    UserSpec user() const;
    std::string access_token(const std::string& username = "") const;  // "": the first user's
    std::string transfer_token(const std::string& path) const;         // what the data service hands out

    // Files. add_directory serves every regular file below `root` (ids from their relative
    // paths, remote path "/" + relative path) and returns them.
    FileSpec add_file(FileSpec file);
    std::vector<FileSpec> add_directory(const std::filesystem::path& root);
    std::vector<FileSpec> files() const;
    std::vector<std::shared_ptr<const StoredFile>> stored_files() const;  // with size and known MD5

    // Faults, in force from the next request on.
    void add_fault(Fault fault);
    void clear_faults();

    // The record.
    std::vector<RecordedRequest> requests() const { return log_.all(); }
    std::vector<RecordedRequest> requests(Route route) const { return log_.of(route); }
    std::size_t count(Route route = Route::any) const { return log_.count(route); }
    void clear_requests() { log_.clear(); }
    std::uint64_t connections_accepted() const;

    // Stops serving: open connections are cut, stalled replies released, threads joined.
    void stop();

private:
    std::optional<TempDir> own_cert_dir_;
    ServerCredentials credentials_;
    PortalState state_;
    RequestLog log_;
    RoutePaths paths_;
    int port_ = 0;
    std::unique_ptr<Routes> routes_;
    std::unique_ptr<TlsServer> server_;
};

}  // namespace brenvik::portal

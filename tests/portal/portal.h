#pragma once

#include "portal/certs.h"
#include "portal/model.h"
#include "portal/request_log.h"
#include "portal/routes.h"
#include "portal/state.h"
#include "portal/temp_dir.h"

#include <chrono>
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

    // Signed download URLs carry their expiry (expires=<seconds since the epoch>, signed with the
    // id) and are refused once it has passed, for this long after the access reply (rounded up to
    // a whole second). Refused with 403 and an XML AccessDenied "Request has expired" body, or with
    // expired_url_status 400, 400 and ExpiredToken. Checked when a request starts: a body already
    // streaming is not cut. 0: URLs never expire (and carry no expiry).
    std::chrono::seconds signed_url_lifetime{0};
    int expired_url_status = 403;
    // Each login hands out a fresh access token that the data and DRS services accept for this
    // long, then answer 401 (WWW-Authenticate: Bearer error="invalid_token"). The login reply's
    // expires_in says it. The users' fixed tokens stay valid. 0: logins hand out the fixed token.
    std::chrono::seconds access_token_lifetime{0};
    // Like a wide-area network: file bodies at most this many bytes a second per TCP connection
    // (0: no limit); this long waited before every reply; more than this many connections open from
    // one client address and the newest gets 503 with Retry-After: 1 to its request and is closed
    // (0: no limit), after refusal_delay more, as a busy server is slow to refuse.
    std::uint64_t rate_limit = 0;
    std::chrono::milliseconds reply_delay{0};
    std::size_t max_connections_per_client = 0;
    std::chrono::milliseconds refusal_delay{0};
    // The bulk requests (POST <drs>, POST <drs>/access) are answered, with 413 to one of more than
    // bulk_limit objects (0: no limit); with no_bulk_status set (404, 405...), both are refused with
    // it, as by a service without a bulk interface.
    std::size_t bulk_limit = 0;
    int no_bulk_status = 0;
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
    // Another version of a file already served: same id, new content, so a new size, MD5 and ETag
    // (and Last-Modified). Name and path stay unless `file` gives them. Throws std::invalid_argument
    // if no file has that id.
    FileSpec replace_file(FileSpec file);
    std::vector<FileSpec> add_directory(const std::filesystem::path& root);
    std::vector<FileSpec> files() const;
    std::vector<std::shared_ptr<const StoredFile>> stored_files() const;  // with size and known MD5

    // Faults, in force from the next request on.
    void add_fault(Fault fault);
    void clear_faults();

    // Lifetimes as in PortalOptions, for URLs and tokens handed out from now on.
    void set_signed_url_lifetime(std::chrono::seconds lifetime);
    void set_access_token_lifetime(std::chrono::seconds lifetime);

    // The record, in arrival order.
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

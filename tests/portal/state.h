#pragma once

#include "portal/model.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brenvik::portal {

// A file as the portal holds it: its description, and its size and MD5 where they are cheap.
struct StoredFile {
    FileSpec entry;
    std::uint64_t size = 0;
    std::string md5;            // empty for large generated files (computing it would cost seconds)
    std::string etag;           // strong, quoted; another content gives another one
    std::string last_modified;  // an HTTP date: when it was added or replaced
};

// What a fault may be chosen by.
struct RequestFacts {
    Route route = Route::other;
    std::string id;              // the object id; empty if none
    bool on_other_host = false;  // it arrived at https://localhost:PORT
    bool ranged = false;         // it has a Range header
    bool bulk_item = false;      // one object of a bulk request (see Fault)
};

// Whether a bearer token is one the services accept.
enum class TokenState { valid, expired, unknown };

// Accounts, files and faults, changed by tests while the portal serves. Thread-safe.
class PortalState {
public:
    PortalState();

    // Adds or replaces by user name; fills in a random access token if none is given.
    UserSpec add_user(UserSpec user);
    std::vector<UserSpec> users() const;
    // The user, with the access token to hand out: the fixed one, or with a token lifetime a fresh
    // one that is valid for that long.
    std::optional<UserSpec> login(const std::string& username, const std::string& password);
    // The users' fixed tokens are always valid; issued ones until their lifetime is over.
    TokenState check_access_token(const std::string& token) const;
    // 0: logins hand out the fixed token. Applies to tokens issued from now on.
    void set_access_token_lifetime(std::chrono::seconds lifetime);
    std::chrono::seconds access_token_lifetime() const;

    // Adds or replaces by id; fills in name and path.
    FileSpec add_file(FileSpec file);
    // Replaces the file with that id; name and path are kept where `file` leaves them empty.
    // Throws std::invalid_argument if there is no such file.
    FileSpec replace_file(FileSpec file);
    std::shared_ptr<const StoredFile> file(const std::string& id) const;
    // The file with that remote path; of several, the last one added. Null if none.
    std::shared_ptr<const StoredFile> file_at_path(const std::string& path) const;
    std::vector<FileSpec> files() const;                                  // in the order added
    std::vector<std::shared_ptr<const StoredFile>> stored_files() const;  // in the order added

    void add_fault(Fault fault);
    void clear_faults();
    // The fault that applies to this request, counted against its limits. Redirects to the other
    // host are not taken for a request that already arrived there.
    std::optional<Fault> take_fault(const RequestFacts& request);

    // The download URL signature for an object id (and its expiry, in seconds since the epoch, if it
    // has one), and the transfer token for a remote path.
    std::string signature(const std::string& id, std::optional<std::int64_t> expires = std::nullopt) const;
    std::string transfer_token(const std::string& path) const;
    // 0: signed URLs never expire. Applies to URLs handed out from now on.
    void set_signed_url_lifetime(std::chrono::seconds lifetime);
    // When a URL handed out now expires; nothing if it never does.
    std::optional<std::int64_t> url_expiry() const;

    // Wakes every route that waits (stalled bodies, delays, paced bodies); later waits return at once.
    void stop();
    // Waits up to `limit` or until `deadline`; returns true if the portal is stopping.
    bool wait_for_stop(std::chrono::steady_clock::duration limit);
    bool wait_for_stop_until(std::chrono::steady_clock::time_point deadline);

private:
    struct Count {
        unsigned matched = 0;
        int taken = 0;
    };
    struct ActiveFault {
        Fault fault;
        Count total;
        std::map<std::string, Count> by_id;  // for a per_id fault
    };

    mutable std::mutex mutex_;
    std::condition_variable stopped_cv_;
    bool stopped_ = false;
    std::string secret_;
    std::vector<UserSpec> users_;
    std::vector<std::string> file_order_;
    std::map<std::string, std::shared_ptr<const StoredFile>> files_;
    std::vector<ActiveFault> faults_;
    std::chrono::seconds access_token_lifetime_{0};
    std::chrono::seconds signed_url_lifetime_{0};
    std::map<std::string, std::chrono::steady_clock::time_point> issued_tokens_;  // token: valid until
};

// 16 random bytes as hex.
std::string random_hex();

}  // namespace brenvik::portal

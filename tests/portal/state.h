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
    std::string md5;  // empty for large generated files (computing it would cost seconds)
};

// Accounts, files and faults, changed by tests while the portal serves. Thread-safe.
class PortalState {
public:
    PortalState();

    // Adds or replaces by user name; fills in a random access token if none is given.
    UserSpec add_user(UserSpec user);
    std::vector<UserSpec> users() const;
    std::optional<UserSpec> login(const std::string& username, const std::string& password) const;
    bool knows_access_token(const std::string& token) const;

    // Adds or replaces by id; fills in name and path.
    FileSpec add_file(FileSpec file);
    std::shared_ptr<const StoredFile> file(const std::string& id) const;
    // The file with that remote path; of several, the last one added. Null if none.
    std::shared_ptr<const StoredFile> file_at_path(const std::string& path) const;
    std::vector<FileSpec> files() const;                                  // in the order added
    std::vector<std::shared_ptr<const StoredFile>> stored_files() const;  // in the order added

    void add_fault(Fault fault);
    void clear_faults();
    // The fault that applies to this request, counted against its limits. Redirects to the other
    // host are not taken for a request that already arrived there.
    std::optional<Fault> take_fault(Route route, const std::string& id, bool on_other_host);

    // The download URL signature for an object id, and the transfer token for a remote path.
    std::string signature(const std::string& id) const;
    std::string transfer_token(const std::string& path) const;

    // Wakes every route that waits (stalled bodies); later waits return at once.
    void stop();
    // Waits up to `limit`; returns true if the portal is stopping.
    bool wait_for_stop(std::chrono::seconds limit);

private:
    struct ActiveFault {
        Fault fault;
        unsigned matched = 0;
    };

    mutable std::mutex mutex_;
    std::condition_variable stopped_cv_;
    bool stopped_ = false;
    std::string secret_;
    std::vector<UserSpec> users_;
    std::vector<std::string> file_order_;
    std::map<std::string, std::shared_ptr<const StoredFile>> files_;
    std::vector<ActiveFault> faults_;
};

// 16 random bytes as hex.
std::string random_hex();

}  // namespace brenvik::portal

/*
 * Holds the portal's shared test state behind one mutex: users and access tokens, stored files
 * with precomputed size, checksum, ETag and Last-Modified, scripted faults, URL signing and a stop
 * flag. Route handlers read files and take faults while tests add or change them, so every
 * accessor locks and returns copies or shared pointers to immutable StoredFile records. Files keep
 * their insertion order in file_order_, separate from the id map. stop() wakes every
 * wait_for_stop*() so that delays end as soon as the portal shuts down.
 */
#include "portal/state.h"

#include "portal/content.h"
#include "portal/http_date.h"
#include "portal/ssl_handles.h"

#include <algorithm>
#include <openssl/rand.h>
#include <stdexcept>

namespace brenvik::portal {

namespace {

// Checksums of generated files up to this size are known up front (well under a second).
constexpr std::uint64_t md5_up_front_limit = 64ull * 1024 * 1024;

// Strong unless the file asks for a weak one: it names the exact bytes, so it is found without reading a large file. A disk file is
// taken as changed when its size or modification time is.
std::string etag_of(const FileSpec& file, const std::string& md5, std::uint64_t size) {
    std::string identity;
    if (file.content) {
        identity = "content " + md5;
    } else if (!file.disk_file.empty()) {
        const auto modified = std::filesystem::last_write_time(file.disk_file).time_since_epoch().count();
        identity = "disk " + file.disk_file.string() + " " + std::to_string(size) + " " + std::to_string(modified);
    } else {
        identity = "generated " + std::to_string(size) + " " + std::to_string(file.seed);
    }
    // Appended: GCC 12 at -O3 warns falsely of an overlap in a chain of `+` here.
    std::string tag = file.weak_etag ? "W/\"" : "\"";
    // Only the first 32 hex characters of the SHA-256 are kept, inside quotes with an optional W/
    // prefix.
    return tag.append(sha256_hex(identity), 0, 32).append("\"");
}

}  // namespace

std::string random_hex() {
    unsigned char bytes[16];
    // 16 random bytes give 32 hex characters; a failure throws instead of returning a weak value.
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw OpensslError("RAND_bytes");
    return to_hex(bytes, sizeof bytes);
}

PortalState::PortalState() : secret_(random_hex()) {}

UserSpec PortalState::add_user(UserSpec user) {
    // The token is made before the lock is taken; an empty token is replaced with a random "at-"
    // one.
    if (user.access_token.empty()) user.access_token = "at-" + random_hex();
    const std::lock_guard lock(mutex_);
    auto same =
        std::find_if(users_.begin(), users_.end(), [&](const UserSpec& u) { return u.username == user.username; });
    // A username that already exists is overwritten in place, including its token.
    if (same != users_.end())
        *same = user;
    else
        users_.push_back(user);
    return user;
}

std::vector<UserSpec> PortalState::users() const {
    const std::lock_guard lock(mutex_);
    return users_;
}

std::optional<UserSpec> PortalState::login(const std::string& username, const std::string& password) {
    const std::lock_guard lock(mutex_);
    // Iterates by copy, so the fresh token below goes only into the returned user and
    // issued_tokens_, never into users_.
    for (UserSpec u : users_) {
        if (u.username != username || u.password != password) continue;
        // With a lifetime set, every login issues a new token with its own expiry; without one,
        // the user's fixed token is returned.
        if (access_token_lifetime_.count() > 0) {
            u.access_token = "at-" + random_hex();
            issued_tokens_[u.access_token] = std::chrono::steady_clock::now() + access_token_lifetime_;
        }
        return u;
    }
    return std::nullopt;
}

TokenState PortalState::check_access_token(const std::string& token) const {
    const std::lock_guard lock(mutex_);
    // A user's fixed token is valid forever, whatever the lifetime setting.
    if (std::any_of(users_.begin(), users_.end(), [&](const UserSpec& u) { return u.access_token == token; })) {
        return TokenState::valid;
    }
    const auto issued = issued_tokens_.find(token);
    if (issued == issued_tokens_.end()) return TokenState::unknown;
    // A token exactly at its expiry already counts as expired.
    return std::chrono::steady_clock::now() < issued->second ? TokenState::valid : TokenState::expired;
}

void PortalState::set_access_token_lifetime(std::chrono::seconds lifetime) {
    const std::lock_guard lock(mutex_);
    access_token_lifetime_ = lifetime;
}

std::chrono::seconds PortalState::access_token_lifetime() const {
    const std::lock_guard lock(mutex_);
    return access_token_lifetime_;
}

FileSpec PortalState::add_file(FileSpec file) {
    if (file.name.empty()) file.name = file.id;
    if (file.path.empty()) file.path = "/" + file.name;
    auto stored = std::make_shared<StoredFile>();
    stored->size = size_of(file);
    // MD5 is skipped only for generated files over 64 MiB; content and disk files always get one.
    if (file.content || !file.disk_file.empty() || file.size <= md5_up_front_limit) stored->md5 = md5_of(file);
    stored->etag = etag_of(file, stored->md5, stored->size);
    // Last-Modified is the time of adding, so re-adding or replacing a file moves it forward.
    stored->last_modified = http_date(std::chrono::system_clock::now());
    stored->entry = file;
    const std::lock_guard lock(mutex_);
    // Re-adding an existing id replaces its record but keeps its place in the order.
    if (!files_.count(file.id)) file_order_.push_back(file.id);
    files_[file.id] = std::move(stored);
    return file;
}

FileSpec PortalState::replace_file(FileSpec file) {
    // Looked up through file(), which takes and releases the lock; add_file() then locks on its
    // own.
    const auto old = this->file(file.id);
    if (!old) throw std::invalid_argument("the portal has no file '" + file.id + "' to replace");
    // Empty name and path are taken from the old entry before add_file() would derive new ones
    // from the id.
    if (file.name.empty()) file.name = old->entry.name;
    if (file.path.empty()) file.path = old->entry.path;
    return add_file(std::move(file));
}

std::shared_ptr<const StoredFile> PortalState::file(const std::string& id) const {
    const std::lock_guard lock(mutex_);
    const auto it = files_.find(id);
    return it == files_.end() ? nullptr : it->second;
}

std::shared_ptr<const StoredFile> PortalState::file_at_path(const std::string& path) const {
    const std::lock_guard lock(mutex_);
    std::shared_ptr<const StoredFile> found;
    for (const auto& id : file_order_) {
        const auto& stored = files_.at(id);
        // Does not stop at the first match, so when several files share a path the one latest in
        // the order wins.
        if (stored->entry.path == path) found = stored;
    }
    return found;
}

std::vector<std::shared_ptr<const StoredFile>> PortalState::stored_files() const {
    const std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<const StoredFile>> out;
    for (const auto& id : file_order_) out.push_back(files_.at(id));
    return out;
}

std::vector<FileSpec> PortalState::files() const {
    const std::lock_guard lock(mutex_);
    std::vector<FileSpec> out;
    for (const auto& id : file_order_) out.push_back(files_.at(id)->entry);
    return out;
}

void PortalState::add_fault(Fault fault) {
    // An every of 0 is stored as 1, which also keeps the modulo in take_fault() from dividing by
    // zero.
    if (fault.every == 0) fault.every = 1;
    const std::lock_guard lock(mutex_);
    // Each fault starts with zeroed counts.
    faults_.push_back({std::move(fault), {}, {}});
}

void PortalState::clear_faults() {
    const std::lock_guard lock(mutex_);
    faults_.clear();
}

// The first fault in order that passes every filter is taken, so earlier faults shadow later ones.
std::optional<Fault> PortalState::take_fault(const RequestFacts& request) {
    const std::lock_guard lock(mutex_);
    for (ActiveFault& active : faults_) {
        const Fault& f = active.fault;
        if (f.route != Route::any && f.route != request.route) continue;
        if (request.bulk_item && (f.route == Route::any || (f.kind != FaultKind::reply &&
                                                            f.kind != FaultKind::set_member &&
                                                            f.kind != FaultKind::remove_member))) {
            continue;
        }
        if (!f.id.empty() && f.id != request.id) continue;
        if (f.kind == FaultKind::redirect_other_host && request.on_other_host) continue;
        const bool for_ranges = f.kind == FaultKind::range_not_satisfiable || f.kind == FaultKind::wrong_content_range ||
                                f.kind == FaultKind::short_range || f.kind == FaultKind::unvalidated_range ||
                                f.kind == FaultKind::overlong_range;
        if (for_ranges && !request.ranged) continue;
        // With per_id, each id keeps its own counts, so every and times apply separately per
        // object.
        Count& count = f.per_id ? active.by_id[request.id] : active.total;
        // A negative times means no limit; a fault that has reached its times no longer counts
        // matches.
        if (f.times >= 0 && count.taken >= f.times) continue;
        // Only every n-th match fires: with every 3 and times 1, the third matching request takes
        // it and later ones pass untouched.
        if (++count.matched % f.every != 0) continue;
        ++count.taken;
        return f;
    }
    return std::nullopt;
}

std::string PortalState::signature(const std::string& id, std::optional<std::int64_t> expires) const {
    // The expiry is signed with the id, so a client can't stretch it.
    const std::string signed_part = expires ? id + "?expires=" + std::to_string(*expires) : id;
    // Keyed by the per-instance random secret, so signatures change with each new PortalState.
    return sha256_hex(secret_ + "/files/" + signed_part).substr(0, 32);
}

void PortalState::set_signed_url_lifetime(std::chrono::seconds lifetime) {
    const std::lock_guard lock(mutex_);
    signed_url_lifetime_ = lifetime;
}

std::optional<std::int64_t> PortalState::url_expiry() const {
    const std::lock_guard lock(mutex_);
    if (signed_url_lifetime_.count() <= 0) return std::nullopt;
    // The expiry is computed at each call, so each URL built gets its own deadline.
    return unix_now() + signed_url_lifetime_.count();
}

std::string PortalState::transfer_token(const std::string& path) const {
    return "xt-" + sha256_hex(secret_ + "/transfer/" + path).substr(0, 32);
}

void PortalState::stop() {
    {
        const std::lock_guard lock(mutex_);
        // Set under the lock so a waiter cannot check the flag and then miss the notification.
        stopped_ = true;
    }
    stopped_cv_.notify_all();
}

bool PortalState::wait_for_stop(std::chrono::steady_clock::duration limit) {
    return wait_for_stop_until(std::chrono::steady_clock::now() + limit);
}

bool PortalState::wait_for_stop_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    // True if the portal was stopped before the deadline, false if the wait timed out.
    return stopped_cv_.wait_until(lock, deadline, [&] { return stopped_; });
}

}  // namespace brenvik::portal

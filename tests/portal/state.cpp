#include "portal/state.h"

#include "portal/content.h"
#include "portal/ssl_handles.h"

#include <algorithm>
#include <openssl/rand.h>

namespace brenvik::portal {

namespace {

// Checksums of generated files up to this size are known up front (well under a second).
constexpr std::uint64_t md5_up_front_limit = 64ull * 1024 * 1024;

}  // namespace

std::string random_hex() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw OpensslError("RAND_bytes");
    return to_hex(bytes, sizeof bytes);
}

PortalState::PortalState() : secret_(random_hex()) {}

UserSpec PortalState::add_user(UserSpec user) {
    if (user.access_token.empty()) user.access_token = "at-" + random_hex();
    const std::lock_guard lock(mutex_);
    auto same =
        std::find_if(users_.begin(), users_.end(), [&](const UserSpec& u) { return u.username == user.username; });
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

std::optional<UserSpec> PortalState::login(const std::string& username, const std::string& password) const {
    const std::lock_guard lock(mutex_);
    for (const auto& u : users_) {
        if (u.username == username && u.password == password) return u;
    }
    return std::nullopt;
}

bool PortalState::knows_access_token(const std::string& token) const {
    const std::lock_guard lock(mutex_);
    return std::any_of(users_.begin(), users_.end(), [&](const UserSpec& u) { return u.access_token == token; });
}

FileSpec PortalState::add_file(FileSpec file) {
    if (file.name.empty()) file.name = file.id;
    if (file.path.empty()) file.path = "/" + file.name;
    auto stored = std::make_shared<StoredFile>();
    stored->size = size_of(file);
    if (file.content || !file.disk_file.empty() || file.size <= md5_up_front_limit) stored->md5 = md5_of(file);
    stored->entry = file;
    const std::lock_guard lock(mutex_);
    if (!files_.count(file.id)) file_order_.push_back(file.id);
    files_[file.id] = std::move(stored);
    return file;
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
    if (fault.every == 0) fault.every = 1;
    const std::lock_guard lock(mutex_);
    faults_.push_back({std::move(fault), 0});
}

void PortalState::clear_faults() {
    const std::lock_guard lock(mutex_);
    faults_.clear();
}

std::optional<Fault> PortalState::take_fault(Route route, const std::string& id, bool on_other_host) {
    const std::lock_guard lock(mutex_);
    for (ActiveFault& active : faults_) {
        Fault& f = active.fault;
        if (f.route != Route::any && f.route != route) continue;
        if (!f.id.empty() && f.id != id) continue;
        if (f.kind == FaultKind::redirect_other_host && on_other_host) continue;
        if (f.times == 0) continue;
        if (++active.matched % f.every != 0) continue;
        if (f.times > 0) --f.times;
        return f;
    }
    return std::nullopt;
}

std::string PortalState::signature(const std::string& id) const {
    return sha256_hex(secret_ + "/files/" + id).substr(0, 32);
}

std::string PortalState::transfer_token(const std::string& path) const {
    return "xt-" + sha256_hex(secret_ + "/transfer/" + path).substr(0, 32);
}

void PortalState::stop() {
    {
        const std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    stopped_cv_.notify_all();
}

bool PortalState::wait_for_stop(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return stopped_cv_.wait_for(lock, limit, [&] { return stopped_; });
}

}  // namespace brenvik::portal

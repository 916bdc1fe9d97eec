/*
 * Keeps a refused reply's status, Retry-After and first 4096 body bytes, then turns them into a
 * DrsError with a remedy. begin resets the state for each reply before collect fills the body.
 */
#include "drs/refused_reply.h"

#include "net/retry.h"

#include <algorithm>
#include <chrono>
#include <string_view>

namespace brenvik::drs {

namespace {

constexpr std::size_t body_limit = 4096;

net::Remedy remedy_of_status(long status) {
    if (net::is_transient_status(status)) return net::Remedy::wait;
    if (status == 401 || status == 403) return net::Remedy::new_url;
    return net::Remedy::none;
}

}  // namespace

void RefusedReply::begin(long status, std::string retry_after) {
    status_ = status;
    body_.clear();
    retry_after_ = std::move(retry_after);
}

bool RefusedReply::collect(const char* data, std::size_t size) {
    // The body never passes body_limit, so the subtraction can't wrap: with 4000 bytes held and
    // 200 arriving, 96 are kept and true is returned.
    body_.append(data, std::min(size, body_limit - body_.size()));
    return body_.size() >= body_limit;
}

DrsError RefusedReply::error(const std::string& target, const std::string& where) const {
    // Only a 400 is judged by its body.
    const net::Remedy remedy = status_ == 400 ? (says_signature_expired(body_) ? net::Remedy::new_url : net::Remedy::none)
                                              : remedy_of_status(status_);
    return DrsError("download of '" + target + "' failed: HTTP status " + std::to_string(status_) + " from " + where,
                    remedy, net::parse_retry_after(retry_after_, std::chrono::system_clock::now()));
}

bool says_signature_expired(const std::string& body) {
    const auto has = [&body](std::string_view text) { return body.find(text) != std::string::npos; };
    // AuthenticationFailed alone is not enough; it must come with "time frame".
    return has("Request has expired") || has("ExpiredToken") || (has("AuthenticationFailed") && has("time frame"));
}

}  // namespace brenvik::drs

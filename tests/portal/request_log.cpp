/*
 * Records the requests the portal receives and provides header helpers. parse_raw_headers splits a
 * raw request head into name/value pairs, and RecordedRequest looks them up ignoring case.
 * RequestLog stores requests under one mutex and numbers each in add(), so set_status can attach
 * the reply status later by that number. Readers get copies, so they can inspect them while
 * serving goes on.
 */
#include "portal/request_log.h"

#include <algorithm>
#include <cctype>

namespace brenvik::portal {

namespace {

// Compares lengths first, then each byte with ASCII case folding. So "content-length" equals
// "Content-Length".
bool iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Strips spaces and tabs from both ends, and a trailing '\r', so lines ending in CRLF trim the
// same as those ending in LF.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

}  // namespace

// For a repeated header, the first occurrence wins. An absent name gives nullopt.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& h : headers) {
        if (iequal(h.name, name)) return h.value;
    }
    return std::nullopt;
}

// Names keep their original case and arrival order, duplicates included.
std::vector<std::string> RecordedRequest::header_names() const {
    std::vector<std::string> names;
    for (const auto& h : headers) names.push_back(h.name);
    return names;
}

// Skips everything up to the first '\n' as the request line, so a head with no newline gives no
// headers. It stops at the first blank line, including "\r", and drops lines without a colon.
// Names are kept untrimmed and values are trimmed. For example, "Host:  a\r" gives {"Host", "a"}.
// A last line without '\n' runs to the end, then start becomes npos and the loop ends.
std::vector<RecordedHeader> parse_raw_headers(std::string_view head) {
    std::vector<RecordedHeader> headers;
    std::size_t start = head.find('\n');  // skip the request line
    // The loop continues only while at least one character follows the newline at start.
    while (start != std::string_view::npos && start + 1 < head.size()) {
        const std::size_t end = head.find('\n', start + 1);
        const std::string_view line = head.substr(start + 1, end == std::string_view::npos ? end : end - start - 1);
        if (trim(line).empty()) break;
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
            headers.push_back({std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1)))});
        }
        start = end;
    }
    return headers;
}

// The sequence is assigned under the lock, so concurrent adds get distinct numbers in arrival
// order. The number is returned for a later set_status call.
std::uint64_t RequestLog::add(RecordedRequest request) {
    const std::lock_guard lock(mutex_);
    request.sequence = next_sequence_++;
    requests_.push_back(std::move(request));
    return requests_.back().sequence;
}

// A sequence not found, for example one removed by clear(), is ignored.
void RequestLog::set_status(std::uint64_t sequence, int status) {
    const std::lock_guard lock(mutex_);
    // The request answered is nearly always among the last few.
    for (auto it = requests_.rbegin(); it != requests_.rend(); ++it) {
        if (it->sequence == sequence) {
            it->status = status;
            return;
        }
    }
}

std::vector<RecordedRequest> RequestLog::all() const {
    const std::lock_guard lock(mutex_);
    return requests_;
}

// Route::any selects every request. Any other route selects only requests recorded with that
// route.
std::vector<RecordedRequest> RequestLog::of(Route route) const {
    const std::lock_guard lock(mutex_);
    std::vector<RecordedRequest> out;
    for (const auto& r : requests_) {
        if (route == Route::any || r.route == route) out.push_back(r);
    }
    return out;
}

std::size_t RequestLog::count(Route route) const {
    const std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(), [&](const RecordedRequest& r) {
        return route == Route::any || r.route == route;
    }));
}

// next_sequence_ is not reset, so numbers stay unique across clears, and set_status for a cleared
// request finds nothing.
void RequestLog::clear() {
    const std::lock_guard lock(mutex_);
    requests_.clear();
}

}  // namespace brenvik::portal

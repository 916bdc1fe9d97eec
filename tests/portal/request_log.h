#pragma once

#include "portal/model.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenvik::portal {

struct RecordedHeader {
    std::string name;   // as the client spelled it
    std::string value;  // without surrounding blanks
};

// One request as it arrived, taken from the raw bytes on the connection. Every header is there as
// sent (Range, If-Range, Authorization...): see header().
struct RecordedRequest {
    std::uint64_t sequence = 0;    // 1, 2, ... in arrival order, never reused (also after clear())
    std::uint64_t connection = 0;  // 1, 2, ... per accepted TLS connection
    int remote_port = 0;           // the client's port: equal on a reused connection
    Route route = Route::other;
    std::string id;  // object id (drs_object, drs_access, file); else empty
    std::string method;
    std::string target;                   // path and query as sent
    std::string path;                     // decoded path
    std::string query;                    // raw query text without "?"
    std::vector<RecordedHeader> headers;  // in the order sent
    std::string body;
    std::chrono::steady_clock::time_point arrived;  // when its head had been read
    // The status it was answered with (noted as the reply is written, so by the time a client has
    // it; also when its body was then cut short); 0 before that, and for a reset connection or a
    // raw reply.
    int status = 0;

    // The first header of that name (case-insensitive), or absent.
    std::optional<std::string> header(std::string_view name) const;
    bool has_header(std::string_view name) const { return header(name).has_value(); }
    // Names of all headers, in the order sent.
    std::vector<std::string> header_names() const;
};

// Header lines of a raw request head ("GET / HTTP/1.1\r\nName: value\r\n...\r\n\r\n").
std::vector<RecordedHeader> parse_raw_headers(std::string_view head);

// Every request the portal has answered, in arrival order. Thread-safe.
class RequestLog {
public:
    // Stores `request` after those before it and returns its sequence number.
    std::uint64_t add(RecordedRequest request);
    // Notes the status a stored request was answered with; nothing if it is no longer stored.
    void set_status(std::uint64_t sequence, int status);
    std::vector<RecordedRequest> all() const;
    std::vector<RecordedRequest> of(Route route) const;  // Route::any: all
    std::size_t count(Route route) const;                // Route::any: all
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<RecordedRequest> requests_;
    std::uint64_t next_sequence_ = 1;
};

}  // namespace brenvik::portal

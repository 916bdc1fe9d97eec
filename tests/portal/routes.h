#pragma once

#include "portal/byte_range.h"
#include "portal/request_log.h"
#include "portal/state.h"

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace brenvik::portal {

// Where the services are, relative to https://127.0.0.1:PORT.
struct RoutePaths {
    std::string login;        // POST: form login
    std::string data;         // base of the data service; POST <data>/download/token
    std::string drs_objects;  // GET <drs>/{id}, GET <drs>/{id}/access/{access_id}
    std::string files;        // GET <files>/{id}?sig=...: the signed download URLs
    std::string transfer;     // GET <transfer>?path=<remote path>: the demo's stand-in transfer server
    // The same objects at the standard DRS path, open to all: a second DRS server that wants no
    // token, reached as drs://<host>:<port>/<id> (ga4gh). Its requests are recorded on the same
    // routes, with their paths.
    std::string public_drs_objects = "/ga4gh/drs/v1/objects";

    // The default paths below `prefix` ("" or e.g. "/api"): /auth/token, /data, /drs/objects, /files,
    // /transfer.
    static RoutePaths under(const std::string& prefix);
};

// How the services answer, besides faults.
struct RouteOptions {
    bool record = true;                   // keep a record of every request
    std::uint64_t rate_limit = 0;         // file bodies: at most this many bytes a second per connection; 0: no limit
    std::chrono::milliseconds reply_delay{0};  // waited before every reply
    int expired_url_status = 403;         // 403: AccessDenied; 400: ExpiredToken
    std::chrono::milliseconds refusal_delay{0};  // waited, on top, before the 503 past the connection limit
    std::size_t bulk_limit = 0;                  // a bulk request of more objects gets 413; 0: no limit
    int no_bulk_status = 0;                      // not 0: every bulk request is refused with it
};

// The portal's services as httplib handlers. Every request is recorded (unless `record` is off)
// before it is answered, with the status once answered; faults of the state replace or bend the
// answers. A connection over its address's limit gets 503 with Retry-After: 1 to its request, and
// is closed.
//
// File replies (signed downloads and /transfer) carry Accept-Ranges: bytes, a strong ETag and
// Last-Modified (a weak ETag for a file that asks for one). One range (bytes=N-, bytes=N-M,
// bytes=-S) gets 206 with Content-Range; one past the end gets 416 with Content-Range
// "bytes */<size>"; several ranges, and an If-Range that is neither the strong ETag nor the
// Last-Modified date, get the whole file with 200. (A Range header httplib
// can't parse, bytes=9-5 for one, gets httplib's 416 before any route sees it.) No other reply is
// cut to a range.
class Routes {
public:
    Routes(PortalState& state, RequestLog& log, RoutePaths paths, int port, RouteOptions options = {});

    void install(httplib::Server& server);

    std::string base_url() const;        // https://127.0.0.1:PORT
    std::string other_base_url() const;  // https://localhost:PORT
    std::string download_url(const std::string& id) const;

private:
    struct Call {
        std::optional<Fault> fault;  // a fault that the handler itself must apply
        bool answered = false;       // the fault has already answered the request
        httplib::Ranges ranges;      // the Range asked for, which httplib no longer applies by itself
    };

    Call begin(const httplib::Request& req, httplib::Response& res, Route route, const std::string& id);
    void record(const httplib::Request& req, Route route, const std::string& id);
    void wait_before_reply();
    // Waits until the connection's rate limit lets `bytes` more go; false if the portal is stopping.
    bool pace(std::size_t bytes);
    bool authorised(const httplib::Request& req, httplib::Response& res) const;
    void reply_json(httplib::Response& res, nlohmann::json body, const std::optional<Fault>& fault,
                    const std::string& id) const;
    std::string substitute(std::string text, const std::string& id) const;

    void login(const httplib::Request& req, httplib::Response& res);
    void transfer_token(const httplib::Request& req, httplib::Response& res);
    void drs_object(const httplib::Request& req, httplib::Response& res);
    void drs_access(const httplib::Request& req, httplib::Response& res);
    // POST <drs> {"bulk_object_ids": [...]} and POST <drs>/access {"bulk_object_access_ids": [...]}:
    // known objects resolved, unknown ones unresolved with 404 (see Fault for the faults of each).
    void drs_bulk_object(const httplib::Request& req, httplib::Response& res);
    void drs_bulk_access(const httplib::Request& req, httplib::Response& res);
    // The ids a bulk request asks for, or absent after an error reply (400, 413, no bulk).
    std::optional<std::vector<nlohmann::json>> bulk_items(const httplib::Request& req, httplib::Response& res,
                                                          const char* list);
    // An object of a bulk request with its fault of `route`, if any: the status it is refused with
    // (0: not refused), else `value` bent by the fault.
    int bulk_item(Route route, const std::string& id, nlohmann::json& value) const;
    void file(const httplib::Request& req, httplib::Response& res);
    // The file whose remote path is the `path` parameter, for the holder of that path's transfer
    // token (header X-Transfer-Token). Recorded as a file request, so file faults apply.
    void transfer(const httplib::Request& req, httplib::Response& res);
    void stream(const httplib::Request& req, httplib::Response& res, std::shared_ptr<const StoredFile> stored,
                const Call& call);
    // The `length` bytes of the file from `base` as a chunked body, then the connection cut.
    // The `length` bytes of the file from `base`, then `overrun` bytes of '#', in one body.
    void stream_past_range(httplib::Response& res, std::shared_ptr<const StoredFile> stored, std::uint64_t base,
                           std::uint64_t length, std::uint64_t overrun);
    void stream_then_cut(httplib::Response& res, std::shared_ptr<const StoredFile> stored, std::uint64_t base,
                         std::uint64_t length);
    ByteRange range_of(const httplib::Request& req, const StoredFile& stored, const Call& call) const;
    void expired(httplib::Response& res, int status, std::int64_t expires) const;
    void other(const httplib::Request& req, httplib::Response& res);

    nlohmann::json object_json(const StoredFile& file) const;

    PortalState& state_;
    RequestLog& log_;
    RoutePaths paths_;
    int port_;
    RouteOptions options_;
};

// A JSON error reply: {"error": message}.
void set_error(httplib::Response& res, int status, const std::string& message);

// application/x-www-form-urlencoded text into its fields, in order ('+' is a space).
std::vector<std::pair<std::string, std::string>> parse_form(const std::string& body);
// Everything but A-Z a-z 0-9 - . _ ~ as %XX in upper-case hex: a URL path segment, or a form
// value as a strict encoder writes it.
std::string percent_encode(const std::string& text);

}  // namespace brenvik::portal

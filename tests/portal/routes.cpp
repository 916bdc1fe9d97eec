/*
 * Implements the portal's HTTP services as httplib handlers: login, transfer tokens, single and
 * bulk DRS lookups, and a catch-all 404. Every handler starts with begin(), which records the
 * request, takes over any Range, applies the reply delay, refuses a connection over its limit and
 * takes a matching fault from PortalState. Faults that replace the whole answer are applied there;
 * those that only change a JSON member are handed back in Call and applied by reply_json(). The
 * post-routing handler then writes the final status into the RequestLog entry that record() linked
 * to the connection.
 */
#include "portal/routes.h"

#include "portal/content.h"
#include "portal/http_date.h"
#include "portal/tls_server.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <regex>
#include <utility>

namespace brenvik::portal {

using nlohmann::json;

namespace {

// Puts a backslash before each regex metacharacter so a configured path is matched literally; "$&"
// re-inserts the matched character, so "/a.b" becomes "/a\.b".
std::string regex_escape(const std::string& text) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

// The value of one hex digit in either case, or -1 so callers can reject a malformed escape.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes form text: '+' becomes a space and a %XX with two hex digits becomes that byte; any
// other '%' is kept as a literal character.
std::string decode_component(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            // Skips the two hex digits just consumed.
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Replaces every ${name} in the text values of `value`.
void substitute_all(json& value, const std::function<std::string(std::string)>& substitute) {
    if (value.is_string()) {
        value = substitute(value.get<std::string>());
    } else if (value.is_structured()) {
        for (auto& item : value) substitute_all(item, substitute);
    }
}

}  // namespace

RoutePaths RoutePaths::under(const std::string& prefix) {
    // The field order must follow RoutePaths: login, data, drs_objects, files, transfer;
    // public_drs_objects keeps its default.
    return {prefix + "/auth/token", prefix + "/data", prefix + "/drs/objects", prefix + "/files", prefix + "/transfer"};
}

void set_error(httplib::Response& res, int status, const std::string& message) {
    res.status = status;
    res.set_content(json{{"error", message}}.dump(), "application/json");
    // Sets head_with_body on the current connection, just as reply_json() does for JSON replies.
    if (ConnectionContext* conn = current_connection()) conn->head_with_body = true;
}

std::vector<std::pair<std::string, std::string>> parse_form(const std::string& body) {
    std::vector<std::pair<std::string, std::string>> fields;
    std::size_t start = 0;
    // Using <= lets the last field, which has no trailing '&', be read; an empty body gives no
    // fields, and empty fields such as those in "a=1&&b=2" are skipped.
    while (start <= body.size()) {
        std::size_t end = body.find('&', start);
        if (end == std::string::npos) end = body.size();
        const std::string field = body.substr(start, end - start);
        if (!field.empty()) {
            const std::size_t eq = field.find('=');
            // A field without '=' is taken as a name with an empty value, so "flag" gives ("flag",
            // "").
            fields.emplace_back(decode_component(field.substr(0, eq)),
                                eq == std::string::npos ? "" : decode_component(field.substr(eq + 1)));
        }
        start = end + 1;
    }
    return fields;
}

std::string percent_encode(const std::string& text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        // The byte is cast to unsigned first so std::isalnum gets a valid argument; each byte of a
        // multi-byte character is encoded separately.
        if (std::isalnum(c) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
            out += ch;
        } else {
            out += '%';
            // High nibble, then low nibble: a space (0x20) becomes "%20".
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

Routes::Routes(PortalState& state, RequestLog& log, RoutePaths paths, int port, RouteOptions options)
    : state_(state), log_(log), paths_(std::move(paths)), port_(port), options_(options) {}

std::string Routes::base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }
std::string Routes::other_base_url() const { return "https://localhost:" + std::to_string(port_); }

std::string Routes::download_url(const std::string& id) const {
    // The id is percent-encoded because it becomes one path segment, matched by the files route's
    // "([^/]+)".
    const std::string url = base_url() + paths_.files + "/" + percent_encode(id) + "?";
    const std::optional<std::int64_t> expires = state_.url_expiry();
    if (!expires) return url + "sig=" + state_.signature(id);
    // With an expiry, the signature also covers it, so the sig part of "...?expires=T&sig=S" only
    // checks out for that same T.
    return url + "expires=" + std::to_string(*expires) + "&sig=" + state_.signature(id, expires);
}

void Routes::install(httplib::Server& server) {
    using httplib::Request;
    using httplib::Response;
    server.Post(regex_escape(paths_.login), [this](const Request& q, Response& s) { login(q, s); });
    server.Post(regex_escape(paths_.data + "/download/token"),
                [this](const Request& q, Response& s) { transfer_token(q, s); });
    // Both the token-protected DRS path and the open ga4gh path get the same four handlers;
    // authorised() tells them apart by the request path.
    for (const std::string& objects : {paths_.drs_objects, paths_.public_drs_objects}) {
        const std::string drs = regex_escape(objects);
        server.Get(drs + "/([^/]+)", [this](const Request& q, Response& s) { drs_object(q, s); });
        server.Get(drs + "/([^/]+)/access/([^/]+)", [this](const Request& q, Response& s) { drs_access(q, s); });
        server.Post(drs, [this](const Request& q, Response& s) { drs_bulk_object(q, s); });
        server.Post(drs + "/access", [this](const Request& q, Response& s) { drs_bulk_access(q, s); });
    }
    server.Get(regex_escape(paths_.files) + "/([^/]+)", [this](const Request& q, Response& s) { file(q, s); });
    server.Get(regex_escape(paths_.transfer), [this](const Request& q, Response& s) { transfer(q, s); });
    // The catch-alls are registered after every specific pattern so that those are tried first and
    // only unmatched requests land in other().
    server.Get(".*", [this](const Request& q, Response& s) { other(q, s); });
    server.Post(".*", [this](const Request& q, Response& s) { other(q, s); });
    server.Put(".*", [this](const Request& q, Response& s) { other(q, s); });
    server.Delete(".*", [this](const Request& q, Response& s) { other(q, s); });
    // Called with the final status just before the reply is written, so that a client that has
    // its reply finds the status in the record.
    server.set_post_routing_handler([this](const Request&, Response& s) {
        const ConnectionContext* conn = current_connection();
        if (!conn || conn->recorded == 0) return;
        // A reset connection or a raw reply never sends httplib's status, so 0 is recorded
        // instead.
        log_.set_status(conn->recorded, conn->reset || conn->raw_reply ? 0 : s.status);
    });
}

std::string Routes::substitute(std::string text, const std::string& id) const {
    // The placeholders that fault bodies, headers and redirect targets may use; download_url() is
    // computed per id, so it carries a fresh signature and expiry.
    const std::pair<const char*, std::string> names[] = {{"${base}", base_url()},
                                                         {"${other_base}", other_base_url()},
                                                         {"${port}", std::to_string(port_)},
                                                         {"${id}", id},
                                                         {"${download_url}", download_url(id)}};
    for (const auto& [name, value] : names) {
        // The search resumes past the inserted value, so a value that itself contains the
        // placeholder is not expanded again and the loop ends.
        for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size())) {
            text.replace(at, std::strlen(name), value);
        }
    }
    return text;
}

// Builds the log entry from httplib's parsed request and, where a connection context exists, from
// its raw head, so headers keep the client's spelling and order.
void Routes::record(const httplib::Request& req, Route route, const std::string& id) {
    RecordedRequest r;
    r.arrived = std::chrono::steady_clock::now();
    ConnectionContext* conn = current_connection();
    r.connection = conn ? conn->id : 0;
    r.remote_port = req.remote_port;
    r.route = route;
    r.id = id;
    r.method = req.method;
    r.target = req.target;
    r.path = req.path;
    if (const auto q = req.target.find('?'); q != std::string::npos) r.query = req.target.substr(q + 1);
    // Only the head, which ends at the first blank line, is handed to parse_raw_headers.
    if (conn) r.headers = parse_raw_headers(std::string_view(conn->raw).substr(0, conn->raw.find("\r\n\r\n")));
    r.body = req.body;
    const std::uint64_t sequence = log_.add(std::move(r));
    // Linking the sequence to the connection lets the post-routing handler later note this
    // request's status.
    if (conn) conn->recorded = sequence;
}

void Routes::wait_before_reply() {
    if (options_.reply_delay.count() > 0) state_.wait_for_stop(options_.reply_delay);
}

// The order matters: record first, so even refused or faulted requests are logged; take the ranges
// before any early return; delay; refuse over-limit connections; and only then consult faults.
Routes::Call Routes::begin(const httplib::Request& req, httplib::Response& res, Route route, const std::string& id) {
    if (options_.record) record(req, route, id);
    ConnectionContext* conn = current_connection();
    Call call;
    // Only a file body is cut to the range; the file route hands it back to httplib for that.
    if (conn && conn->ranges) call.ranges = std::exchange(*conn->ranges, {});
    wait_before_reply();
    if (conn && conn->over_limit) {
        // The refusal delay adds to the reply delay already waited; both end early if the portal
        // is stopped.
        if (options_.refusal_delay.count() > 0) state_.wait_for_stop(options_.refusal_delay);
        conn->close_after_reply = true;
        res.set_header("Retry-After", "1");
        set_error(res, 503, "too many connections from this address");
        call.answered = true;
        return call;
    }

    // A Host starting with "localhost" marks a request that has already followed a
    // redirect_other_host, which take_fault() uses so that fault is not applied again.
    const bool on_other_host = req.get_header_value("Host").rfind("localhost", 0) == 0;
    call.fault = state_.take_fault({route, id, on_other_host, !call.ranges.empty()});
    if (!call.fault) return call;
    const Fault& fault = *call.fault;
    call.answered = true;
    switch (fault.kind) {
    case FaultKind::reset:
        if (conn) conn->reset = true;
        // The status only matters for httplib; the reset flag has the connection dropped, and the
        // post-routing handler records 0.
        res.status = 500;
        break;
    case FaultKind::redirect_other_host: res.set_redirect(other_base_url() + req.target, 302); break;
    case FaultKind::redirect: res.set_redirect(substitute(fault.body, id), fault.status); break;
    case FaultKind::raw_reply:
        if (conn) {
            conn->raw_reply = substitute(fault.body, id);
            conn->close_after_reply = fault.close;
            // The raw reply replaces what httplib would write; raw_first_write is set from
            // fault.bytes.
            conn->raw_first_write = static_cast<std::size_t>(fault.bytes);
        }
        res.status = 200;  // httplib's reply is written nowhere
        break;
    case FaultKind::drip:
        if (conn) conn->drip_ms = fault.milliseconds;
        // The fault is cleared below all the same, so the handler answers normally and only the
        // connection's drip_ms changes.
        call.answered = false;  // the service answers as usual, slowly
        break;
    case FaultKind::reply:
        res.status = fault.status;
        for (const auto& [name, value] : fault.headers) res.set_header(name, substitute(value, id));
        res.set_content(substitute(fault.body, id), fault.content_type);
        break;
    case FaultKind::expired_url: expired(res, fault.status, state_.url_expiry().value_or(unix_now())); break;
    // Kinds not handled here, such as set_member, remove_member or the range faults, stay in
    // call.fault for the handler to apply.
    default: call.answered = false; return call;  // the handler applies it
    }
    call.fault.reset();
    return call;
}

bool Routes::authorised(const httplib::Request& req, httplib::Response& res) const {
    // Requests under the open ga4gh DRS path skip the token check entirely.
    if (req.path.rfind(paths_.public_drs_objects + "/", 0) == 0 || req.path == paths_.public_drs_objects) return true;
    constexpr std::string_view scheme = "bearer ";
    const std::string value = req.get_header_value("Authorization");
    const TokenState token =
        value.rfind(scheme, 0) == 0 ? state_.check_access_token(value.substr(scheme.size())) : TokenState::unknown;
    if (token == TokenState::valid) return true;
    if (token == TokenState::expired) {
        // Only an expired token gets the WWW-Authenticate challenge, so a client can tell expiry
        // from a wrong token.
        res.set_header("WWW-Authenticate", R"(Bearer error="invalid_token", error_description="token expired")");
        set_error(res, 401, "bearer token expired");
    } else {
        set_error(res, 401, "missing or invalid bearer token");
    }
    return false;
}

void Routes::reply_json(httplib::Response& res, json body, const std::optional<Fault>& fault,
                        const std::string& id) const {
    if (fault && fault->kind == FaultKind::remove_member) {
        // Removing a member that is absent leaves the body unchanged.
        body.erase(fault->member);
    } else if (fault && fault->kind == FaultKind::set_member) {
        json value = fault->value;
        // The fault's value is copied first, so placeholders are filled in per reply without
        // changing the stored fault.
        substitute_all(value, [&](std::string text) { return substitute(std::move(text), id); });
        body[fault->member] = std::move(value);
    }
    res.status = 200;
    res.set_content(body.dump(), "application/json");
    if (ConnectionContext* conn = current_connection()) conn->head_with_body = true;
}

void Routes::login(const httplib::Request& req, httplib::Response& res) {
    const Call call = begin(req, res, Route::login, "");
    if (call.answered) return;
    // The Content-Type must equal the form type exactly; a value with parameters such as a charset
    // is refused with 400.
    if (req.get_header_value("Content-Type") != "application/x-www-form-urlencoded") {
        return set_error(res, 400, "expected an application/x-www-form-urlencoded body");
    }
    std::string username, password;
    for (const auto& [name, value] : parse_form(req.body)) {
        // If a field is repeated, the last value wins.
        if (name == "username") username = value;
        if (name == "password") password = value;
    }
    const auto user = state_.login(username, password);
    if (!user) return set_error(res, 401, "invalid credentials");
    const long lifetime = static_cast<long>(state_.access_token_lifetime().count());
    reply_json(res,
               {{"access_token", user->access_token}, {"token_type", "bearer"}, {"expires_in", lifetime > 0 ? lifetime : 3600}},
               call.fault, "");
}

void Routes::transfer_token(const httplib::Request& req, httplib::Response& res) {
    const Call call = begin(req, res, Route::transfer_token, "");
    if (call.answered || !authorised(req, res)) return;
    // Parsing without exceptions gives a discarded value on bad JSON, which fails is_object() and
    // gets the 400.
    const json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("paths") || !body["paths"].is_array() || body["paths"].size() != 1 ||
        !body["paths"][0].is_string()) {
        return set_error(res, 400, "expected {\"paths\": [\"<one path>\"]}");
    }
    // The token depends only on the path and the portal's secret, so asking again for the same
    // path gives the same token.
    reply_json(res, {{"token", state_.transfer_token(body["paths"][0].get<std::string>())}}, call.fault, "");
}

json Routes::object_json(const StoredFile& file) const {
    const FileSpec& entry = file.entry;
    json checksums = json::array();
    // A large generated file may have no MD5, in which case checksums stays an empty array rather
    // than being left out.
    if (!file.md5.empty()) checksums.push_back({{"checksum", file.md5}, {"type", "md5"}});
    return {
        {"id", entry.id},
        {"description", "test object " + entry.id},
        {"created_time", "2024-01-02T03:04:05Z"},
        {"mime_type", entry.mime_type},
        {"name", entry.name},
        {"size", file.size},
        {"updated_time", "2024-01-02T03:04:05Z"},
        {"checksums", checksums},
        {"self_uri", "drs://127.0.0.1:" + std::to_string(port_) + "/" + entry.id},
        {"access_methods", json::array({{{"type", "https"}, {"access_id", "https-1"}}})},
    };
}

void Routes::drs_object(const httplib::Request& req, httplib::Response& res) {
    // The first capture of the "<drs>/([^/]+)" pattern; it is used as sent, without
    // percent-decoding.
    const std::string id = req.matches[1];
    const Call call = begin(req, res, Route::drs_object, id);
    if (call.answered || !authorised(req, res)) return;
    const auto stored = state_.file(id);
    if (!stored) return set_error(res, 404, "no object '" + id + "'");
    reply_json(res, object_json(*stored), call.fault, id);
}

void Routes::drs_access(const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.matches[1];
    const Call call = begin(req, res, Route::drs_access, id);
    if (call.answered || !authorised(req, res)) return;
    if (!state_.file(id)) return set_error(res, 404, "no object '" + id + "'");
    reply_json(res, {{"url", download_url(id)}}, call.fault, id);
}

std::optional<std::vector<json>> Routes::bulk_items(const httplib::Request& req, httplib::Response& res,
                                                    const char* list) {
    // A configured no-bulk status is returned before the body is even parsed.
    if (options_.no_bulk_status != 0) {
        set_error(res, options_.no_bulk_status, "no bulk interface");
        return std::nullopt;
    }
    const json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains(list) || !body[list].is_array()) {
        set_error(res, 400, std::string("expected {\"") + list + "\": [...]}");
        return std::nullopt;
    }
    std::vector<json> items = body[list].get<std::vector<json>>();
    // A request of exactly bulk_limit items still passes; bulk_limit + 1 gets 413.
    if (options_.bulk_limit > 0 && items.size() > options_.bulk_limit) {
        set_error(res, 413, "more than " + std::to_string(options_.bulk_limit) + " objects in one request");
        return std::nullopt;
    }
    return items;
}

int Routes::bulk_item(Route route, const std::string& id, json& value) const {
    // Marked as a bulk item, so take_fault() only offers route-specific faults of kind reply,
    // set_member or remove_member.
    const std::optional<Fault> fault = state_.take_fault({route, id, false, false, true});
    if (!fault) return 0;
    // A reply fault refuses just this item with the fault's status; the body of the fault is not
    // used.
    if (fault->kind == FaultKind::reply) return fault->status;
    httplib::Response bent;
    // A scratch response is reused so that set_member and remove_member bend the item exactly as
    // they bend a single reply.
    reply_json(bent, value, fault, id);
    value = json::parse(bent.body);
    return 0;
}

namespace {

// The bulk reply: the resolved list under `resolved_name`, the refused ids by status, a summary.
json bulk_reply(const char* resolved_name, json resolved, const std::map<int, json>& refused, std::size_t asked) {
    json unresolved = json::array();
    std::size_t refused_count = 0;
    // The map is ordered by status, so, for instance, a 403 group is listed before a 404 group.
    for (const auto& [status, ids] : refused) {
        unresolved.push_back({{"error_code", status}, {"object_ids", ids}});
        refused_count += ids.size();
    }
    const std::size_t resolved_count = resolved.size();
    return {{"summary", {{"requested", asked}, {"resolved", resolved_count}, {"unresolved", refused_count}}},
            {resolved_name, std::move(resolved)},
            {"unresolved_drs_objects", std::move(unresolved)}};
}

}  // namespace

void Routes::drs_bulk_object(const httplib::Request& req, httplib::Response& res) {
    const Call call = begin(req, res, Route::drs_bulk_object, "");
    if (call.answered || !authorised(req, res)) return;
    const auto items = bulk_items(req, res, "bulk_object_ids");
    if (!items) return;
    json resolved = json::array();
    std::map<int, json> refused;
    for (const json& item : *items) {
        // A non-string id is used as its JSON text, so 5 becomes "5" and null becomes "null";
        // these are then refused as unknown.
        const std::string id = item.is_string() ? item.get<std::string>() : item.dump();
        const auto stored = state_.file(id);
        // An unknown id still goes through bulk_item with a null record, so a fault counts its
        // match and can set its refusal status.
        json record = stored ? object_json(*stored) : json();
        const int status = bulk_item(Route::drs_object, id, record);
        if (status != 0 || !stored) {
            // A fault status takes precedence over 404, so a known object can still be refused.
            refused[status != 0 ? status : 404].push_back(id);
        } else {
            resolved.push_back(std::move(record));
        }
    }
    // The whole bulk reply can still be bent by a member fault on the bulk route itself.
    reply_json(res, bulk_reply("resolved_drs_object", std::move(resolved), refused, items->size()), call.fault, "");
}

void Routes::drs_bulk_access(const httplib::Request& req, httplib::Response& res) {
    const Call call = begin(req, res, Route::drs_bulk_access, "");
    if (call.answered || !authorised(req, res)) return;
    const auto items = bulk_items(req, res, "bulk_object_access_ids");
    if (!items) return;
    json resolved = json::array();
    std::map<int, json> refused;
    for (const json& item : *items) {
        // An item that is not an object, or lacks bulk_object_id, yields the id "null".
        const json id_value = item.is_object() ? item.value("bulk_object_id", json()) : json();
        const std::string id = id_value.is_string() ? id_value.get<std::string>() : id_value.dump();
        const json access = item.is_object() ? item.value("bulk_access_ids", json()) : json();
        // The object must exist and the request must ask for exactly ["https-1"]; anything else is
        // refused with 404.
        const bool known = state_.file(id) && access.is_array() && access.size() == 1 && access[0] == "https-1";
        json element = {
            {"drs_object_id", id}, {"drs_access_id", "https-1"}, {"url", download_url(id)}, {"headers", json::array()}};
        const int status = bulk_item(Route::drs_access, id, element);
        if (status != 0 || !known) {
            refused[status != 0 ? status : 404].push_back(id);
        } else {
            resolved.push_back(std::move(element));
        }
    }
    reply_json(res, bulk_reply("resolved_drs_object_access_urls", std::move(resolved), refused, items->size()),
               call.fault, "");
}

void Routes::other(const httplib::Request& req, httplib::Response& res) {
    const Call call = begin(req, res, Route::other, "");
    if (call.answered) return;
    // Faults on Route::other can still answer these requests through begin() before this 404.
    set_error(res, 404, "no service at " + req.path);
}

}  // namespace brenvik::portal

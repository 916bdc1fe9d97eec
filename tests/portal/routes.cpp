#include "portal/routes.h"

#include "portal/content.h"
#include "portal/tls_server.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <regex>
#include <unistd.h>

namespace brenvik::portal {

using nlohmann::json;

namespace {

constexpr std::size_t piece = 256 * 1024;

std::string regex_escape(const std::string& text) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string decode_component(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

void set_error(httplib::Response& res, int status, const std::string& message) {
    res.status = status;
    res.set_content(json{{"error", message}}.dump(), "application/json");
}

// Replaces every ${name} in the text values of `value`.
void substitute_all(json& value, const std::function<std::string(std::string)>& substitute) {
    if (value.is_string()) {
        value = substitute(value.get<std::string>());
    } else if (value.is_structured()) {
        for (auto& item : value) substitute_all(item, substitute);
    }
}

// Produces `size` bytes of `file` at `offset` into `out`. Returns false if a disk file can't be read.
bool produce(const StoredFile& file, std::uint64_t offset, char* out, std::size_t size) {
    const FileSpec& entry = file.entry;
    if (entry.content) {
        std::memcpy(out, entry.content->data() + offset, size);
        return true;
    }
    if (!entry.disk_file.empty()) {
        const int fd = ::open(entry.disk_file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        const ssize_t n = ::pread(fd, out, size, static_cast<off_t>(offset));
        ::close(fd);
        return n == static_cast<ssize_t>(size);
    }
    generate(entry.seed, offset, out, size);
    return true;
}

}  // namespace

RoutePaths RoutePaths::under(const std::string& prefix) {
    return {prefix + "/auth/token", prefix + "/data", prefix + "/drs/objects", prefix + "/files", prefix + "/transfer"};
}

std::vector<std::pair<std::string, std::string>> parse_form(const std::string& body) {
    std::vector<std::pair<std::string, std::string>> fields;
    std::size_t start = 0;
    while (start <= body.size()) {
        std::size_t end = body.find('&', start);
        if (end == std::string::npos) end = body.size();
        const std::string field = body.substr(start, end - start);
        if (!field.empty()) {
            const std::size_t eq = field.find('=');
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
        if (std::isalnum(c) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
            out += ch;
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

Routes::Routes(PortalState& state, RequestLog& log, RoutePaths paths, int port, bool record)
    : state_(state), log_(log), paths_(std::move(paths)), port_(port), record_(record) {}

std::string Routes::base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }
std::string Routes::other_base_url() const { return "https://localhost:" + std::to_string(port_); }

std::string Routes::download_url(const std::string& id) const {
    return base_url() + paths_.files + "/" + percent_encode(id) + "?sig=" + state_.signature(id);
}

void Routes::install(httplib::Server& server) {
    using httplib::Request;
    using httplib::Response;
    const std::string drs = regex_escape(paths_.drs_objects);
    server.Post(regex_escape(paths_.login), [this](const Request& q, Response& s) { login(q, s); });
    server.Post(regex_escape(paths_.data + "/download/token"),
                [this](const Request& q, Response& s) { transfer_token(q, s); });
    server.Get(drs + "/([^/]+)", [this](const Request& q, Response& s) { drs_object(q, s); });
    server.Get(drs + "/([^/]+)/access/([^/]+)", [this](const Request& q, Response& s) { drs_access(q, s); });
    server.Get(regex_escape(paths_.files) + "/([^/]+)", [this](const Request& q, Response& s) { file(q, s); });
    server.Get(regex_escape(paths_.transfer), [this](const Request& q, Response& s) { transfer(q, s); });
    server.Get(".*", [this](const Request& q, Response& s) { other(q, s); });
    server.Post(".*", [this](const Request& q, Response& s) { other(q, s); });
    server.Put(".*", [this](const Request& q, Response& s) { other(q, s); });
    server.Delete(".*", [this](const Request& q, Response& s) { other(q, s); });
}

std::string Routes::substitute(std::string text, const std::string& id) const {
    const std::pair<const char*, std::string> names[] = {{"${base}", base_url()},
                                                         {"${other_base}", other_base_url()},
                                                         {"${port}", std::to_string(port_)},
                                                         {"${id}", id}};
    for (const auto& [name, value] : names) {
        for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size())) {
            text.replace(at, std::strlen(name), value);
        }
    }
    return text;
}

void Routes::record(const httplib::Request& req, Route route, const std::string& id) {
    RecordedRequest r;
    const ConnectionContext* conn = current_connection();
    r.connection = conn ? conn->id : 0;
    r.remote_port = req.remote_port;
    r.route = route;
    r.id = id;
    r.method = req.method;
    r.target = req.target;
    r.path = req.path;
    if (const auto q = req.target.find('?'); q != std::string::npos) r.query = req.target.substr(q + 1);
    if (conn) r.headers = parse_raw_headers(std::string_view(conn->raw).substr(0, conn->raw.find("\r\n\r\n")));
    r.body = req.body;
    log_.add(std::move(r));
}

Routes::Call Routes::begin(const httplib::Request& req, httplib::Response& res, Route route, const std::string& id) {
    if (record_) record(req, route, id);
    ConnectionContext* conn = current_connection();

    const bool on_other_host = req.get_header_value("Host").rfind("localhost", 0) == 0;
    std::optional<Fault> fault = state_.take_fault(route, id, on_other_host);
    if (!fault) return {};
    switch (fault->kind) {
    case FaultKind::reset:
        if (conn) conn->reset = true;
        res.status = 500;
        return {std::nullopt, true};
    case FaultKind::redirect_other_host:
        res.set_redirect(other_base_url() + req.target, 302);
        return {std::nullopt, true};
    case FaultKind::redirect: res.set_redirect(substitute(fault->body, id), fault->status); return {std::nullopt, true};
    case FaultKind::raw_reply:
        if (conn) {
            conn->raw_reply = substitute(fault->body, id);
            conn->close_after_reply = fault->close;
            conn->raw_first_write = static_cast<std::size_t>(fault->bytes);
        }
        res.status = 200;  // httplib's reply is written nowhere
        return {std::nullopt, true};
    case FaultKind::drip:
        if (conn) conn->drip_ms = fault->milliseconds;
        return {};  // the service answers as usual, slowly
    case FaultKind::reply:
        res.status = fault->status;
        res.set_content(substitute(fault->body, id), fault->content_type);
        return {std::nullopt, true};
    default: return {fault, false};
    }
}

bool Routes::authorised(const httplib::Request& req, httplib::Response& res) const {
    constexpr std::string_view scheme = "bearer ";
    const std::string value = req.get_header_value("Authorization");
    if (value.rfind(scheme, 0) == 0 && state_.knows_access_token(value.substr(scheme.size()))) return true;
    set_error(res, 401, "missing or invalid bearer token");
    return false;
}

void Routes::reply_json(httplib::Response& res, json body, const std::optional<Fault>& fault,
                        const std::string& id) const {
    if (fault && fault->kind == FaultKind::remove_member) {
        body.erase(fault->member);
    } else if (fault && fault->kind == FaultKind::set_member) {
        json value = fault->value;
        substitute_all(value, [&](std::string text) { return substitute(std::move(text), id); });
        body[fault->member] = std::move(value);
    }
    res.status = 200;
    res.set_content(body.dump(), "application/json");
}

void Routes::login(const httplib::Request& req, httplib::Response& res) {
    const Call call = begin(req, res, Route::login, "");
    if (call.answered) return;
    if (req.get_header_value("Content-Type") != "application/x-www-form-urlencoded") {
        return set_error(res, 400, "expected an application/x-www-form-urlencoded body");
    }
    std::string username, password;
    for (const auto& [name, value] : parse_form(req.body)) {
        if (name == "username") username = value;
        if (name == "password") password = value;
    }
    const auto user = state_.login(username, password);
    if (!user) return set_error(res, 401, "invalid credentials");
    reply_json(res, {{"access_token", user->access_token}, {"token_type", "bearer"}, {"expires_in", 3600}}, call.fault,
               "");
}

void Routes::transfer_token(const httplib::Request& req, httplib::Response& res) {
    const Call call = begin(req, res, Route::transfer_token, "");
    if (call.answered || !authorised(req, res)) return;
    const json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("paths") || !body["paths"].is_array() || body["paths"].size() != 1 ||
        !body["paths"][0].is_string()) {
        return set_error(res, 400, "expected {\"paths\": [\"<one path>\"]}");
    }
    reply_json(res, {{"token", state_.transfer_token(body["paths"][0].get<std::string>())}}, call.fault, "");
}

json Routes::object_json(const StoredFile& file) const {
    const FileSpec& entry = file.entry;
    json checksums = json::array();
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

void Routes::file(const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.matches[1];
    const Call call = begin(req, res, Route::file, id);
    if (call.answered) return;
    const auto stored = state_.file(id);
    if (!stored) return set_error(res, 404, "no file '" + id + "'");
    if (req.get_param_value("sig") != state_.signature(id)) return set_error(res, 403, "bad signature");

    stream(res, std::move(stored), call.fault);
}

void Routes::transfer(const httplib::Request& req, httplib::Response& res) {
    const std::string path = req.get_param_value("path");
    std::shared_ptr<const StoredFile> stored = state_.file_at_path(path);
    const Call call = begin(req, res, Route::file, stored ? stored->entry.id : "");
    if (call.answered) return;
    if (path.empty()) return set_error(res, 400, "expected ?path=<remote path>");
    const std::string token = req.get_header_value("X-Transfer-Token");
    if (token.empty()) return set_error(res, 401, "missing X-Transfer-Token");
    // The token is checked before the path is looked up, so a wrong token learns nothing.
    if (token != state_.transfer_token(path)) return set_error(res, 403, "transfer token not valid for this path");
    if (!stored) return set_error(res, 404, "no file at '" + path + "'");
    stream(res, std::move(stored), call.fault);
}

void Routes::stream(httplib::Response& res, std::shared_ptr<const StoredFile> stored,
                    const std::optional<Fault>& fault) {
    std::uint64_t limit = stored->size;
    bool stall = false;
    int stall_seconds = 0;
    if (fault && (fault->kind == FaultKind::break_after || fault->kind == FaultKind::stall_after)) {
        limit = std::min(limit, fault->bytes);
        stall = fault->kind == FaultKind::stall_after;
        stall_seconds = fault->seconds;
    }
    res.status = 200;
    res.set_content_provider(
        static_cast<std::size_t>(stored->size), stored->entry.mime_type,
        [this, stored, limit, stall, stall_seconds](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            if (offset >= limit) {
                // Returning false makes httplib drop the connection with the body incomplete.
                if (stall) state_.wait_for_stop(std::chrono::seconds(stall_seconds));
                return false;
            }
            thread_local std::vector<char> buffer(piece);
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({length, piece, limit - offset}));
            return produce(*stored, offset, buffer.data(), n) && sink.write(buffer.data(), n);
        });
}

void Routes::other(const httplib::Request& req, httplib::Response& res) {
    const Call call = begin(req, res, Route::other, "");
    if (call.answered) return;
    set_error(res, 404, "no service at " + req.path);
}

}  // namespace brenvik::portal

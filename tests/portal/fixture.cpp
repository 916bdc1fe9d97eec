#include "portal/fixture.h"

#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

namespace brenvik::portal {

using nlohmann::json;

namespace {

// Only a missing member yields the fallback. A member that is present but of the wrong type
// throws, with a message built from where and member, such as "faults[].bytes: ...".
template <class T>
T get(const json& object, const char* member, T fallback, const std::string& where) {
    if (!object.contains(member)) return fallback;
    try {
        return object.at(member).get<T>();
    } catch (const json::exception& e) {
        throw std::runtime_error(where + "." + member + ": " + e.what());
    }
}

// A missing array reads as one shared, static empty array, so callers loop zero times. A member
// that is present but not an array is an error rather than being skipped.
const json& array_member(const json& fixture, const char* member) {
    static const json empty = json::array();
    if (!fixture.contains(member)) return empty;
    if (!fixture.at(member).is_array()) throw std::runtime_error(std::string(member) + ": must be an array");
    return fixture.at(member);
}

// No field is required; each one defaults to an empty string.
UserSpec user_from_json(const json& item, const std::string& where) {
    return {get<std::string>(item, "username", "", where), get<std::string>(item, "password", "", where),
            get<std::string>(item, "access_token", "", where)};
}

// Only id is required. size and seed are read even when content or disk_file is given; size_of and
// md5_of then pick content first, disk_file next, and size with seed last.
FileSpec file_from_json(const json& item, const std::string& where) {
    FileSpec file;
    file.id = get<std::string>(item, "id", "", where);
    if (file.id.empty()) throw std::runtime_error(where + ".id: required");
    file.name = get<std::string>(item, "name", "", where);
    file.path = get<std::string>(item, "path", "", where);
    // Set only when the member is present, so "content": "" gives an empty in-memory file rather
    // than a generated one.
    if (item.contains("content")) file.content = get<std::string>(item, "content", "", where);
    file.size = get<std::uint64_t>(item, "size", 0, where);
    file.seed = get<std::uint64_t>(item, "seed", 0, where);
    file.disk_file = get<std::string>(item, "disk_file", "", where);
    // The fallback is FileSpec's own default MIME type.
    file.mime_type = get<std::string>(item, "mime_type", file.mime_type, where);
    file.weak_etag = get<bool>(item, "weak_etag", false, where);
    return file;
}

// With count 3, seed 1 and the default prefixes, this adds gen-1, gen-2 and gen-3 with seeds 2, 3
// and 4 and paths /generated/gen-1.bin and so on. A count of 0 adds nothing.
void generate_files(const json& item, const std::string& where, std::vector<FileSpec>& files) {
    const auto count = get<std::size_t>(item, "count", 0, where);
    const auto size = get<std::uint64_t>(item, "size", 0, where);
    const auto seed = get<std::uint64_t>(item, "seed", 1, where);
    const auto id_prefix = get<std::string>(item, "id_prefix", "gen-", where);
    const auto path_prefix = get<std::string>(item, "path_prefix", "/generated/", where);
    for (std::size_t i = 1; i <= count; ++i) {
        FileSpec file = generated_file(id_prefix + std::to_string(i), size, seed + i);
        file.name = file.id + ".bin";
        file.path = path_prefix + file.name;
        files.push_back(std::move(file));
    }
}

}  // namespace

// An unknown route or kind name raises std::invalid_argument from the parsers, which is rethrown
// as runtime_error under "faults[]". Fields with no member keep Fault's own defaults.
Fault fault_from_json(const json& item) {
    const std::string where = "faults[]";
    if (!item.is_object()) throw std::runtime_error(where + ": must be an object");
    Fault f;
    try {
        f.route = parse_route(get<std::string>(item, "route", "any", where));
        f.kind = parse_fault_kind(get<std::string>(item, "kind", "reply", where));
    } catch (const std::invalid_argument& e) {
        throw std::runtime_error(where + ": " + e.what());
    }
    f.id = get<std::string>(item, "id", "", where);
    // A redirect without a status is the 302 it always was.
    f.status = get<int>(item, "status", f.kind == FaultKind::redirect ? 302 : f.status, where);
    f.body = get<std::string>(item, "body", "", where);
    f.content_type = get<std::string>(item, "content_type", f.content_type, where);
    f.member = get<std::string>(item, "member", "", where);
    // Any JSON value is copied as it is, null included, so "value": null is not the same as
    // leaving value out.
    if (item.contains("value")) f.value = item.at("value");
    f.bytes = get<std::uint64_t>(item, "bytes", 0, where);
    f.seconds = get<int>(item, "seconds", f.seconds, where);
    f.milliseconds = get<int>(item, "milliseconds", f.milliseconds, where);
    f.close = get<bool>(item, "close", f.close, where);
    f.every = get<unsigned>(item, "every", 1, where);
    f.times = get<int>(item, "times", -1, where);
    f.percent = get<unsigned>(item, "percent", 0, where);
    f.per_id = get<bool>(item, "per_id", false, where);
    f.shift = get<std::int64_t>(item, "shift", 0, where);
    // Left empty unless present. In stream, an empty total keeps the real file size in
    // Content-Range.
    if (item.contains("total")) f.total = get<std::uint64_t>(item, "total", 0, where);
    f.overrun = get<std::uint64_t>(item, "overrun", 0, where);
    if (item.contains("headers")) {
        // The headers go through a std::map, so they end up in f.headers sorted by name, and they
        // replace whatever was there before.
        const auto headers = get<std::map<std::string, std::string>>(item, "headers", {}, where);
        f.headers.assign(headers.begin(), headers.end());
    }
    return f;
}

// Push order sets precedence: the per-file cut comes first, then reset, then 429, since the first
// fault that applies wins.
std::vector<Fault> soak_faults(const SoakFaults& soak) {
    std::vector<Fault> faults;
    if (soak.cut_once_per_file) faults.push_back(Fault::break_at_percent(50).each_id().limit(1));
    if (soak.reset_every > 0) faults.push_back(Fault::reset(Route::any, soak.reset_every));
    if (soak.busy_every > 0) {
        faults.push_back(Fault::reply(Route::any, 429, R"({"error": "slow down"})")
                             .with_header("Retry-After", "0")
                             .every_nth(soak.busy_every));
    }
    return faults;
}

// Lists are appended to, never cleared, so the caller's own users, files and faults stay. prefix
// and certificate change only when present. Fixed files are added before generated ones.
void apply_fixture(const json& fixture, PortalOptions& options) {
    if (!fixture.is_object()) throw std::runtime_error("the fixture must be a JSON object");
    options.prefix = get<std::string>(fixture, "prefix", options.prefix, "fixture");
    if (fixture.contains("certificate")) {
        try {
            options.certificate = parse_cert_kind(get<std::string>(fixture, "certificate", "", "fixture"));
        } catch (const std::invalid_argument& e) {
            throw std::runtime_error(std::string("certificate: ") + e.what());
        }
    }
    for (const auto& item : array_member(fixture, "users")) options.users.push_back(user_from_json(item, "users[]"));
    for (const auto& item : array_member(fixture, "files")) options.files.push_back(file_from_json(item, "files[]"));
    for (const auto& item : array_member(fixture, "generate")) generate_files(item, "generate[]", options.files);
    for (const auto& item : array_member(fixture, "faults")) options.faults.push_back(fault_from_json(item));
}

void apply_fixture_file(const std::filesystem::path& file, PortalOptions& options) {
    std::ifstream in(file);
    if (!in) throw std::runtime_error(file.string() + ": cannot read the fixture");
    std::ostringstream text;
    text << in.rdbuf();
    // With exceptions off, a syntax error yields a discarded value instead of throwing, which the
    // next line checks.
    const json fixture = json::parse(text.str(), nullptr, false);
    if (fixture.is_discarded()) throw std::runtime_error(file.string() + ": not valid JSON");
    // Errors from any member are rethrown with the file name in front.
    try {
        apply_fixture(fixture, options);
    } catch (const std::exception& e) {
        throw std::runtime_error(file.string() + ": " + e.what());
    }
}

}  // namespace brenvik::portal

/*
 * Holds the name tables for routes and fault kinds, the FileSpec builders with their size and MD5
 * per content source, and the Fault factories. Every factory goes through one template that sets
 * route and kind and then runs a lambda filling that kind's fields. The && modifiers work on
 * temporaries, so they chain, as in Fault::break_at_percent(50).each_id().limit(1). Content is
 * looked up in a set order: content first, then disk_file, then generated from size and seed, the
 * same order produce uses when streaming.
 */
#include "portal/model.h"

#include "portal/content.h"
#include "portal/named.h"

#include <array>
#include <utility>

namespace brenvik::portal {

namespace {

// The array length is fixed to the entry count, so adding an entry without raising the count fails
// to compile. These names are the strings fixtures use for "route".
constexpr std::array<Named<Route>, 9> route_names = {{{Route::login, "login"},
                                                      {Route::transfer_token, "transfer_token"},
                                                      {Route::drs_object, "drs_object"},
                                                      {Route::drs_access, "drs_access"},
                                                      {Route::file, "file"},
                                                      {Route::other, "other"},
                                                      {Route::any, "any"},
                                                      {Route::drs_bulk_object, "drs_bulk_object"},
                                                      {Route::drs_bulk_access, "drs_bulk_access"}}};

constexpr std::array<Named<FaultKind>, 18> fault_kind_names = {{{FaultKind::reply, "reply"},
                                                                {FaultKind::remove_member, "remove_member"},
                                                                {FaultKind::set_member, "set_member"},
                                                                {FaultKind::break_after, "break_after"},
                                                                {FaultKind::stall_after, "stall_after"},
                                                                {FaultKind::redirect_other_host, "redirect_other_host"},
                                                                {FaultKind::redirect, "redirect"},
                                                                {FaultKind::reset, "reset"},
                                                                {FaultKind::raw_reply, "raw_reply"},
                                                                {FaultKind::drip, "drip"},
                                                                {FaultKind::ignore_range, "ignore_range"},
                                                                {FaultKind::range_not_satisfiable, "range_not_satisfiable"},
                                                                {FaultKind::wrong_content_range, "wrong_content_range"},
                                                                {FaultKind::expired_url, "expired_url"},
                                                                {FaultKind::short_range, "short_range"},
                                                                {FaultKind::cut_after_body, "cut_after_body"},
                                                                {FaultKind::unvalidated_range, "unvalidated_range"},
                                                                {FaultKind::overlong_range, "overlong_range"}}};

}  // namespace

// fault_from_json and apply_fixture catch std::invalid_argument around these parsers.
std::string to_string(Route route) { return name_of(route_names, route); }
Route parse_route(const std::string& text) { return parse_named(route_names, text, "route"); }

std::string to_string(FaultKind kind) { return name_of(fault_kind_names, kind); }
FaultKind parse_fault_kind(const std::string& text) { return parse_named(fault_kind_names, text, "fault kind"); }

// Only id and content are set; name and path stay empty until at() fills them.
FileSpec text_file(std::string id, std::string content) {
    FileSpec file;
    file.id = std::move(id);
    file.content = std::move(content);
    return file;
}

FileSpec generated_file(std::string id, std::uint64_t size, std::uint64_t seed) {
    FileSpec file;
    file.id = std::move(id);
    file.size = size;
    file.seed = seed;
    return file;
}

// Without a file name, the name is whatever follows the last '/': "/s/a.txt" gives "a.txt". A path
// with no '/' gives npos + 1 = 0, so the whole path is used.
FileSpec FileSpec::at(std::string remote_path, std::string file_name) && {
    name = file_name.empty() ? remote_path.substr(remote_path.rfind('/') + 1) : std::move(file_name);
    path = std::move(remote_path);
    return std::move(*this);
}

std::uint64_t size_of(const FileSpec& file) {
    if (file.content) return file.content->size();
    // std::filesystem::file_size throws if the file is missing.
    if (!file.disk_file.empty()) return std::filesystem::file_size(file.disk_file);
    return file.size;
}

// Uses the same source order as size_of; generated content needs no file.
std::string md5_of(const FileSpec& file) {
    if (file.content) return md5_hex(*file.content);
    if (!file.disk_file.empty()) return file_md5(file.disk_file);
    return generated_md5(file.size, file.seed);
}

namespace {

// A fault of `kind` on `route`, with the fields `fill` sets: the one shape of the factories below.
template <typename Fill>
Fault fault(Route route, FaultKind kind, Fill fill) {
    Fault f;
    f.route = route;
    f.kind = kind;
    fill(f);
    return f;
}

// For kinds that carry no parameters.
Fault fault(Route route, FaultKind kind) {
    return fault(route, kind, [](Fault&) {});
}

}  // namespace

Fault Fault::reply(Route route, int status, std::string body, std::string content_type) {
    return fault(route, FaultKind::reply, [&](Fault& f) {
        f.status = status;
        f.body = std::move(body);
        f.content_type = std::move(content_type);
    });
}

Fault Fault::remove_member(Route route, std::string member) {
    return fault(route, FaultKind::remove_member, [&](Fault& f) { f.member = std::move(member); });
}

Fault Fault::set_member(Route route, std::string member, nlohmann::json value) {
    return fault(route, FaultKind::set_member, [&](Fault& f) {
        f.member = std::move(member);
        f.value = std::move(value);
    });
}

// Each file-body factory pins its route to Route::file.
Fault Fault::break_after(std::uint64_t bytes) {
    return fault(Route::file, FaultKind::break_after, [&](Fault& f) { f.bytes = bytes; });
}

// A nonzero percent takes precedence over bytes in cut_offset: 50 % of a 1000-byte file cuts at
// offset 500.
Fault Fault::break_at_percent(unsigned percent) {
    return fault(Route::file, FaultKind::break_after, [&](Fault& f) { f.percent = percent; });
}

Fault Fault::stall_after(std::uint64_t bytes, int seconds) {
    return fault(Route::file, FaultKind::stall_after, [&](Fault& f) {
        f.bytes = bytes;
        f.seconds = seconds;
    });
}

Fault Fault::redirect_other_host(Route route) { return fault(route, FaultKind::redirect_other_host); }

Fault Fault::redirect(Route route, std::string location, int status) {
    return fault(route, FaultKind::redirect, [&](Fault& f) {
        // The location travels in the body field.
        f.body = std::move(location);
        f.status = status;
    });
}

Fault Fault::reset(Route route, unsigned every) {
    return fault(route, FaultKind::reset, [&](Fault& f) { f.every = every; });
}

Fault Fault::raw_reply(Route route, std::string bytes, After after, std::uint64_t first_write) {
    return fault(route, FaultKind::raw_reply, [&](Fault& f) {
        // The raw bytes go in body and the first write's length in bytes.
        f.body = std::move(bytes);
        f.close = after == After::close;
        f.bytes = first_write;
    });
}

Fault Fault::drip(Route route, int milliseconds) {
    return fault(route, FaultKind::drip, [&](Fault& f) { f.milliseconds = milliseconds; });
}

Fault Fault::ignore_range() { return fault(Route::file, FaultKind::ignore_range); }

Fault Fault::range_not_satisfiable() { return fault(Route::file, FaultKind::range_not_satisfiable); }

Fault Fault::wrong_content_range(std::int64_t shift, std::optional<std::uint64_t> total) {
    return fault(Route::file, FaultKind::wrong_content_range, [&](Fault& f) {
        f.shift = shift;
        // When total is set, stream writes it as the Content-Range total instead of the real size.
        f.total = total;
    });
}

Fault Fault::expired_url(int status) {
    return fault(Route::file, FaultKind::expired_url, [&](Fault& f) { f.status = status; });
}

Fault Fault::short_range(std::uint64_t bytes) {
    return fault(Route::file, FaultKind::short_range, [&](Fault& f) { f.bytes = bytes; });
}

Fault Fault::cut_after_body() { return fault(Route::file, FaultKind::cut_after_body); }

Fault Fault::unvalidated_range() { return fault(Route::file, FaultKind::unvalidated_range); }

// announced is stored in bytes, which range_of also uses to shorten the range. With
// overlong_range(10, 100) on a request for 0-999, the range becomes 0-99 and 110 bytes are sent,
// the last 10 being '#'. The header says 0-99, or 0-109 with overrun_announced.
Fault Fault::overlong_range(std::uint64_t overrun, std::uint64_t announced) {
    return fault(Route::file, FaultKind::overlong_range, [&](Fault& f) {
        f.overrun = overrun;
        f.bytes = announced;
    });
}

// stream then writes "*" as the Content-Range total and skips httplib's own range writing.
Fault Fault::with_unknown_total() && {
    unknown_total = true;
    return std::move(*this);
}

Fault Fault::with_overrun_announced() && {
    overrun_announced = true;
    return std::move(*this);
}

Fault Fault::for_id(std::string object_id) && {
    id = std::move(object_id);
    return std::move(*this);
}

Fault Fault::every_nth(unsigned n) && {
    every = n;  // 0 becomes 1 when the fault is added
    return std::move(*this);
}

Fault Fault::limit(int count) && {
    times = count;
    return std::move(*this);
}

Fault Fault::each_id() && {
    per_id = true;
    return std::move(*this);
}

// Appends, so the same name given twice yields two headers.
Fault Fault::with_header(std::string name, std::string text) && {
    headers.emplace_back(std::move(name), std::move(text));
    return std::move(*this);
}

}  // namespace brenvik::portal

/*
 * Implements the per-object DRS client. It works out the object's record address once. It asks the
 * DRS service for the record and an access URL, sending bearer headers only where the token may
 * go, then streams the download URL into a partial file. Record and access replies come either
 * from single GETs through get_json or from bulk answers taken by the take_ methods. Both paths
 * end in the same refusal handling and the same URL checks. get_download_url stores inline_, which
 * download_request and fetch_drs_file_in_segments consult later, so an inline URL's headers are
 * only sent once it has run.
 */
#include "drs/drs_api.h"

#include "api/api.h"
#include "api/reply.h"
#include "drs/download_sink.h"
#include "drs/drs_object.h"
#include "drs/json_member.h"
#include "drs/preparing.h"
#include "drs/segmented_download.h"
#include "os/console.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <thread>
#include <string_view>

namespace brenvik::drs {

namespace {

// Identifiers go into URL paths as they are, so one that would change which resource is addressed
// (a "/", "?", "#", "%", a dot segment, a space) is refused rather than sent.
void check_path_segment(const std::string& value, const std::string& what) {
    if (!usable_in_url_path(value)) {
        std::string shown = shown_identifier(value);  // control characters (a NUL) would cut or garble it
        std::replace_if(
            shown.begin(), shown.end(), [](char c) { return std::iscntrl(static_cast<unsigned char>(c)); }, '?');
        // The message names `what` first, e.g. "the access identifier 'a/b' can't be used in a URL
        // path"; it is thrown, so callers need no result to test.
        throw DrsError(what + " '" + shown + "' can't be used in a URL path");
    }
}

// A 404 prints "<Response [404]>"; callers then return absent or throw a plain refusal.
void print_refusal(long status) { os::console::out("<Response [" + std::to_string(status) + "]>"); }

// The "url" of an access reply (one request's, or one object's element of a bulk reply): text that
// fits on the wire, https.
std::string checked_download_url(const nlohmann::json& reply, const std::string& where) {
    const std::string* member = text_member(reply, "url");
    if (!member) throw DrsError(where + ": the access reply has no text member \"url\"");
    std::string download_url = *member;
    // Shown nowhere: a signed URL is a secret, and its bytes are the problem.
    if (!api::fits_on_the_wire(download_url)) {
        throw DrsError(where + ": member \"url\" of the access reply holds a control character or a space; refused");
    }
    // The wire check runs first, so a URL holding a space or control character is refused before
    // net::redact builds any message from it.
    if (!net::is_https(download_url)) {
        throw DrsError(where + ": the download URL " + net::redact(download_url) + " is not https");
    }
    return download_url;
}

}  // namespace

// user_ and client_ are references, so `record` and `client` must outlive this object; endpoints_
// is a value member and keeps its own copy. The address is not worked out here but at the first
// request.
DrsApi::DrsApi(api::User& record, std::string object_id, const config::Endpoints& endpoints, net::Client& client)
    : uuid(std::move(object_id)),
      user_(record),
      endpoints_(endpoints),
      client_(client) {}

const ObjectAddress& DrsApi::address() {
    // Cached after the first success; if address_of throws, address_ stays empty and the next call
    // tries again.
    if (!address_) address_ = address_of(uuid, endpoints_);
    return *address_;
}

std::vector<net::Header> DrsApi::service_headers(const std::string& url, const std::string& what) const {
    // A server the token must not reach gets no headers at all, so a missing token is only an
    // error when it would be sent.
    if (!token_may_go_to(url, endpoints_)) return {};
    if (!user_.brenvik_token) {
        throw DrsError("no access token (the login failed): cannot ask for the " + what + " of DRS object '" + uuid +
                       "'");
    }
    return api::bearer_headers(*user_.brenvik_token);
}

std::optional<nlohmann::json> DrsApi::get_json(const std::string& url, std::vector<net::Header> headers,
                                               const char* reply_name, const net::Recoverable& recoverable) {
    const net::Response reply = fetch_when_prepared(url, headers, reply_name);
    // A non-200 reply is first offered to curable_refusal, which throws a remedied DrsError for
    // the statuses `recoverable` names; only the rest are printed and turned into absent.
    if (reply.status != 200) {
        if (const auto refusal =
                net::curable_refusal(reply.status, reply.retry_after, recoverable, net::redact(url), reply_name)) {
            throw DrsError(refusal->what(), refusal->remedy(), refusal->retry_after());
        }
        print_refusal(reply.status);
        return std::nullopt;
    }
    api::ParsedReply parsed = api::parse_reply(reply.body);
    if (parsed.problem != api::ReplyProblem::none) {
        throw DrsError(net::redact(url) + ": the " + reply_name + " reply " + api::describe(parsed.problem));
    }
    // Moving out of `parsed` hands over the JSON tree without copying it.
    return std::move(parsed.json);
}

net::Response DrsApi::fetch_when_prepared(const std::string& url, const std::vector<net::Header>& headers,
                                          const char* reply_name) {
    const net::Request request{net::Method::get, url, headers, {}};
    // Only the ga4gh profile gets the waiting fetch. Other profiles send the request once, and a
    // 202 there reaches get_json as a non-200 status.
    if (endpoints_.drs_profile != config::DrsProfile::ga4gh) return client_.fetch(request);
    return drs::fetch_when_prepared(client_, request,
                                    {"DRS object '" + uuid + "'", reply_name, endpoints_.drs_max_wait_seconds});
}

std::optional<nlohmann::json> DrsApi::get_drs_object(const net::Recoverable& recoverable) {
    const ObjectAddress& at = address();
    // Headers are built before the identifier check, so a missing token is reported ahead of an
    // unusable identifier.
    std::vector<net::Header> headers = service_headers(at.record_url, "record");
    check_path_segment(at.id, "the DRS identifier");
    return get_json(at.record_url, std::move(headers), "DRS object", recoverable);
}

std::optional<std::string> DrsApi::get_https_access_url(const std::string& url, const net::Recoverable& recoverable) {
    const std::optional<nlohmann::json> reply = get_json(url, service_headers(url, "download URL"), "access", recoverable);
    if (!reply) return std::nullopt;
    return checked_download_url(*reply, net::redact(url));
}

std::string DrsApi::download_drs_file(const std::string& url, const std::string& filename) {
    fetch_drs_file(url, filename, Fetch{}).commit();
    return filename;
}

PartFile DrsApi::fetch_drs_file(const std::string& url, const std::string& filename, const Fetch& fetch) {
    // Absent when leftover finds no partial file it will resume; the first round then asks for the
    // file from byte 0.
    std::optional<PartFile> left = PartFile::leftover(filename, fetch.total, Resume::in_order);
    // Read back on the digest thread while the rest arrives.
    if (left && fetch.digest) fetch.digest->update_from_file(left->open_to_read(), 0, left->size(), left->path());
    std::optional<std::uint64_t> total = fetch.total;
    // A reply may end before the total its Content-Range gave: the rest is asked for, as long as
    // each reply brings bytes.
    for (;;) {
        // `had` is this round's starting size. A round that adds no bytes ends the loop rather
        // than asking again without end.
        const std::uint64_t had = left ? left->size() : 0;
        DownloadSink sink(filename, net::redact(url), fetch.digest, fetch.expected_size);
        // A resumed file is handed to the sink. With no leftover but a known total, the sink is
        // told to expect the whole body.
        if (left) sink.resume(std::move(*left), total);
        else if (total) sink.hold_whole_body(*total);
        if (total) sink.reserve_space(*total);
        // `left` was moved from, so it is reset; it holds a value again only when a rest is wanted
        // at the end of the round.
        left.reset();
        if (fetch.read_error_bodies) sink.read_error_bodies();
        try {
            client_.stream(download_request(url, sink.request_headers()), sink);
        } catch (const DrsError&) {
            // A DrsError the sink did not ask to restart after propagates. Otherwise the digest is
            // cleared and the whole call runs again.
            if (!sink.restart_wanted()) throw;
            if (fetch.digest) fetch.digest->restart();
            return fetch_drs_file(url, filename, fetch);  // the partial file is gone: this time whole
        } catch (const net::HttpError& e) {
            // A transfer that breaks after every expected byte is in counts as complete. Any other
            // break is rethrown naming the partial file that is kept.
            if (sink.delivered()) return sink.complete();  // every byte arrived, then the reply broke
            rethrow_naming_what_is_kept(e, sink.keep());
        }
        const PartFile* got = sink.part();
        // Ends when no rest is wanted, no part exists or the part did not grow. E.g. a round begun
        // at 1000 bytes that still holds 1000 stops here.
        if (!sink.rest_wanted() || !got || got->size() <= had) return sink.complete();
        // The next round asks from the part's end, with the total this reply promised.
        total = sink.promised_total();
        left.emplace(sink.rest());
    }
}

PartFile DrsApi::fetch_drs_file_in_segments(const std::string& url, const std::string& filename, const Fetch& fetch,
                                            unsigned connections, const SegmentRetry& retry) {
    // The ranged connections send no header of the inline URL's: it gets one.
    if (inline_headers_for(url)) return fetch_drs_file(url, filename, fetch);
    try {
        return fetch_segmented(client_, url, filename, fetch, Segmenting{connections, retry});
    } catch (const NoRanges&) {
        if (fetch.digest) fetch.digest->restart();  // it may have been fed a partial file's beginning
        return fetch_drs_file(url, filename, fetch);
    }
}

std::string DrsApi::download_file_using_drs(const std::string& filename) {
    const DrsObject object = get_object_record();
    // The third field of Fetch carries the record's size as the expected size; digest and total
    // stay empty.
    fetch_drs_file(get_download_url(object), filename, Fetch{nullptr, std::nullopt, object.size}).commit();
    return filename;
}

DrsObject DrsApi::get_object_record(const net::Recoverable& recoverable) {
    const std::optional<nlohmann::json> reply = get_drs_object(recoverable);
    // get_json has already printed the refused status; this throw turns it into the row's failure.
    if (!reply) throw DrsError("DRS object '" + uuid + "': the object request was refused, no record");
    return DrsObject(*reply, endpoints_.drs_profile);
}

std::string DrsApi::https_access_id(const DrsObject& object) const {
    // Under ga4gh the whole method is read and an inline-only method is refused. Other profiles
    // take access_id straight from the first "https" element of the record's JSON.
    if (endpoints_.drs_profile == config::DrsProfile::ga4gh) {
        AccessMethod method = https_method(object);
        if (!method.access_id) throw DrsError("DRS object '" + uuid + "' gives its URL inline: no access id to ask by");
        return checked_access_id(std::move(*method.access_id));
    }
    std::optional<std::string> access_id = object.get_access_id_by_type("https");
    if (!access_id) throw DrsError("DRS object '" + uuid + "' has no access method of type \"https\"");
    return checked_access_id(std::move(*access_id));
}

AccessMethod DrsApi::https_method(const DrsObject& object) const {
    const auto found = object.access_method_by_type("https");
    if (!found) throw DrsError("DRS object '" + uuid + "' has no access method of type \"https\"");
    return read_access_method(*found->first, found->second, object.id);
}

// The wire check comes first, so a control character or space gets this access_id message. The
// path check then refuses printable characters such as '/'.
std::string DrsApi::checked_access_id(std::string access_id) const {
    if (!api::fits_on_the_wire(access_id)) {
        throw DrsError("DRS object '" + uuid +
                       "': member \"access_id\" of the object reply holds a control character or a space; refused");
    }
    check_path_segment(access_id, "the access identifier");
    return access_id;
}

std::string DrsApi::get_download_url(const DrsObject& object, const net::Recoverable& recoverable) {
    if (endpoints_.drs_profile == config::DrsProfile::ga4gh) return standard_download_url(object, recoverable);
    return url_by_access_id(https_access_id(object), recoverable);
}

std::string DrsApi::url_by_access_id(const std::string& access_id, const net::Recoverable& recoverable) {
    // Every caller passes an id through checked_access_id first, so appending it cannot change
    // which resource is addressed.
    const std::string access_url = address().record_url + "/access/" + access_id;
    std::optional<std::string> download_url = get_https_access_url(access_url, recoverable);
    if (!download_url) {
        throw DrsError("DRS object '" + uuid + "': the access request was refused, no download URL");
    }
    return std::move(*download_url);
}

std::string DrsApi::standard_download_url(const DrsObject& object, const net::Recoverable& recoverable) {
    AccessMethod method = https_method(object);
    if (method.access_id) return url_by_access_id(checked_access_id(std::move(*method.access_id)), recoverable);
    // Kept with its headers for later downloads. Only a download of this exact URL picks them up,
    // since inline_headers_for compares the URL, and an access-id record leaves inline_ as it was.
    inline_ = std::move(method.inline_url);
    return inline_->url;
}

bool DrsApi::inline_headers_for(const std::string& url) const {
    // An inline URL with no headers is downloaded like a signed one, over ranged connections too.
    return inline_ && inline_->url == url && !inline_->headers.empty();
}

net::Request DrsApi::download_request(const std::string& url, std::vector<net::Header> headers) const {
    // A signed URL is used exactly as given, with no header of ours but the range: no token
    // leaves the service. An inline URL's headers are the server's own, for its origin alone.
    if (!inline_headers_for(url)) return {net::Method::get, url, std::move(headers), {}};
    // The server's headers go after the caller's, e.g. after the sink's Range.
    headers.insert(headers.end(), inline_->headers.begin(), inline_->headers.end());
    return {net::Method::get, url, std::move(headers), {}, net::Redirects::same_origin};
}

std::string DrsApi::bulk_where(std::string_view tail) {
    // The whole location is passed through net::redact, e.g. "<service>/access (bulk, DRS object
    // 'x')".
    return net::redact(address().service + std::string(tail)) + " (bulk, DRS object '" + uuid + "')";
}

void DrsApi::refused_in_bulk(const BulkAnswer& answer, const net::Recoverable& recoverable, const std::string& where,
                             const char* what) {
    // A bulk answer carries no Retry-After, so an empty value is passed.
    if (const auto refusal = net::curable_refusal(answer.status, {}, recoverable, where, what)) {
        throw DrsError(refusal->what(), refusal->remedy(), refusal->retry_after());
    }
    print_refusal(answer.status);
}

DrsObject DrsApi::take_object_record(const BulkAnswer& answer, const net::Recoverable& recoverable) {
    if (answer.kind == BulkAnswer::Kind::faulty) throw DrsError(answer.problem);
    // Only kinds faulty and refused are handled here; any other kind is taken as a found value.
    if (answer.kind == BulkAnswer::Kind::refused) {
        refused_in_bulk(answer, recoverable, bulk_where(""), "DRS object");
        // Reached only when refused_in_bulk printed rather than threw, so the row still fails.
        throw DrsError("DRS object '" + uuid + "': the object request was refused, no record");
    }
    return DrsObject(answer.value, endpoints_.drs_profile);
}

std::string DrsApi::take_download_url(const BulkAnswer& answer, const net::Recoverable& recoverable) {
    if (answer.kind == BulkAnswer::Kind::faulty) throw DrsError(answer.problem);
    if (answer.kind == BulkAnswer::Kind::refused) {
        refused_in_bulk(answer, recoverable, bulk_where("/access"), "access");
        throw DrsError("DRS object '" + uuid + "': the access request was refused, no download URL");
    }
    return checked_download_url(answer.value, bulk_where("/access"));
}

bool usable_in_url_path(const std::string& value) {
    // Punctuation a segment may hold besides letters and digits. '/', '?', '#' and '%' are absent,
    // and so is the space.
    static constexpr std::string_view allowed = "-._~!$&'()*+,;=:@";
    const bool plain = std::all_of(value.begin(), value.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || allowed.find(c) != std::string_view::npos;
    });
    // "." and ".." pass the character test but are refused, since a dot segment would move the
    // path; e.g. ".." would address the parent of the object path.
    return !value.empty() && value != "." && value != ".." && plain;
}

}  // namespace brenvik::drs

#pragma once

#include "api/user.h"
#include "config/config.h"
#include "drs/access_method.h"
#include "drs/bulk_api.h"
#include "drs/drs_error.h"
#include "drs/drs_object.h"
#include "drs/fetch.h"
#include "drs/object_address.h"
#include "drs/part_file.h"
#include "net/http.h"
#include "util/digest_thread.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenvik::drs {

// The DRS client for one object. Requests to the DRS service carry the bearer headers of the
// user's access token; the download URL it hands out is fetched with no header of ours. Refusals
// of the object and access requests that `recoverable` names (a transient status while attempts
// are left; a 401 when a login may follow) are thrown as DrsError with that remedy, printing
// nothing; every other refusal is printed and ends the fetch as below.
class DrsApi {
public:
    DrsApi(api::User& record, std::string object_id, const config::Endpoints& endpoints, net::Client& client);

    // GET <DRS_OBJECT_ENDPOINT>/<uuid> (under drs/profile ga4gh, the record URL of a DRS URI: see
    // object_address.h). On 200 the parsed reply; any other status prints "<Response [N]>" and
    // returns absent. Throws DrsError before sending if the access token is absent (and the server
    // is one it goes to), if the identifier can't stand in a URL path or is a faulty DRS URI, and
    // for a 200 reply that is not JSON; net::HttpError if the request can't be completed.
    std::optional<nlohmann::json> get_drs_object(const net::Recoverable& recoverable = {});

    // GET `url` (an access request). On 200 the reply's member "url"; any other status prints
    // "<Response [N]>" and returns absent. Throws DrsError before sending if the access token is
    // absent, and for a 200 reply without a text "url" or with a URL that is not https.
    std::optional<std::string> get_https_access_url(const std::string& url, const net::Recoverable& recoverable = {});

    // fetch_drs_file with nothing checked but the status, committed: streams `url` into the
    // partial file of `filename` (resuming one an earlier attempt left), then renames it over
    // `filename`; returns `filename`. Throws as fetch_drs_file does; on failure the target is
    // untouched and the partial file keeps what arrived.
    std::string download_drs_file(const std::string& url, const std::string& filename);

    // Streams `url` into the partial file of `filename` up to a complete partial file, which the
    // caller commits (or keeps): the download a row takes over one connection. `fetch.digest`, if
    // given, is fed every byte. Throws DrsError naming the status and the file for a status from
    // 400 up (nothing is created), naming the file when it can't be written, and for a body of
    // another size than expected; net::HttpError for a broken transfer. A partial file of ours
    // left by an earlier attempt or run is resumed as PartFile::leftover judges it, in order: only
    // the rest is asked for (Range, and If-Range with the validator it was begun with), and the
    // digest is first fed what it holds. One whose reply does not fit is discarded and the file
    // fetched whole in the same call. A 206 that ends before the total its Content-Range gave is
    // followed by a request for the rest, while each reply brings bytes; the file is never handed
    // back shorter than that total.
    PartFile fetch_drs_file(const std::string& url, const std::string& filename, const Fetch& fetch);

    // fetch_drs_file over up to `connections` connections at once, each fetching byte ranges of
    // the file (see segmented_download.h); `fetch.total` is required. A server that answers a
    // range with the whole file gets one connection: fetch_drs_file. `retry`, if given, decides
    // for each failed range whether and when it is asked for again.
    PartFile fetch_drs_file_in_segments(const std::string& url, const std::string& filename, const Fetch& fetch,
                                        unsigned connections, const SegmentRetry& retry);

    // The row's steps in one call: the record, the download URL of its first "https" access
    // method, and fetch_drs_file of it (the record's size checking a leftover), committed.
    // Returns `filename`. Throws DrsError (or DrsObjectError, net::HttpError) naming the object and
    // what was missing at whichever step can't go on.
    std::string download_file_using_drs(const std::string& filename);

    // The steps of download_file_using_drs, for a caller that repeats some of them: the record,
    // then the download URL of its "https" access method. Each throws as download_file_using_drs
    // does.
    // With drs/profile ga4gh, a method that gives its URL inline ("access_url") needs no access
    // request: its URL is handed back, and its headers go with the downloads of that URL made
    // through this client (over one connection, following redirects within its origin only).
    DrsObject get_object_record(const net::Recoverable& recoverable = {});
    std::string get_download_url(const DrsObject& object, const net::Recoverable& recoverable = {});

    // What a bulk reply said of this object, taken as the single request's reply would be. A
    // found record is made and checked as get_object_record does; a found URL is checked as
    // get_https_access_url checks its "url". A refused one prints "<Response [N]>" (N its
    // error_code) and throws the DrsError of a refused request, or, for a status that
    // `recoverable` cures, the DrsError with that remedy, printing nothing. A faulty one throws a
    // DrsError naming its problem.
    DrsObject take_object_record(const BulkAnswer& answer, const net::Recoverable& recoverable = {});
    std::string take_download_url(const BulkAnswer& answer, const net::Recoverable& recoverable = {});

    // The access id of the record's first "https" access method, checked as get_download_url
    // checks it before asking for its URL. Throws as get_download_url does, and (ga4gh) for a
    // method that gives its URL inline.
    std::string https_access_id(const DrsObject& object) const;

    std::string uuid;

private:
    // The bearer headers for a request to `url`, or none for a DRS server the token does not go to.
    std::vector<net::Header> service_headers(const std::string& url, const std::string& what) const;
    // The access id checked for use in a URL path, as https_access_id checks it.
    std::string checked_access_id(std::string access_id) const;
    // The first "https" access method of a ga4gh record, read (see access_method.h).
    AccessMethod https_method(const DrsObject& object) const;
    // get_download_url of a ga4gh record.
    std::string standard_download_url(const DrsObject& object, const net::Recoverable& recoverable);
    std::string url_by_access_id(const std::string& access_id, const net::Recoverable& recoverable);
    // The download of `url` with `headers` (a Range...), and the inline URL's own if it is that URL.
    net::Request download_request(const std::string& url, std::vector<net::Header> headers) const;
    bool inline_headers_for(const std::string& url) const;
    // GET `url` with `headers`, made again while a ga4gh server answers 202 (see preparing.h).
    net::Response fetch_when_prepared(const std::string& url, const std::vector<net::Header>& headers,
                                      const char* reply_name);
    // GET `url` with `headers`: on 200 the parsed reply; any other status prints "<Response [N]>"
    // and returns absent. Throws DrsError "<url>: the <reply_name> reply is not JSON".
    std::optional<nlohmann::json> get_json(const std::string& url, std::vector<net::Header> headers,
                                           const char* reply_name, const net::Recoverable& recoverable);

    // "<endpoint><tail> (bulk, DRS object '<uuid>')": where a bulk answer about this object came from.
    std::string bulk_where(std::string_view tail);
    // A bulk answer of kind refused, as a refused single request ends: printed, or thrown curable.
    void refused_in_bulk(const BulkAnswer& answer, const net::Recoverable& recoverable, const std::string& where,
                         const char* what);

    // Where the record is asked for, worked out from the identifier at the first request.
    const ObjectAddress& address();

    api::User& user_;
    config::Endpoints endpoints_;
    std::optional<ObjectAddress> address_;
    net::Client& client_;
    std::optional<InlineUrl> inline_;  // the inline URL last handed out, with its headers
};

// Whether an identifier can stand in a URL path as it is (see DrsApi::get_drs_object).
bool usable_in_url_path(const std::string& value);

}  // namespace brenvik::drs

#pragma once

#include "api/user.h"
#include "config/config.h"
#include "drs/drs_error.h"
#include "drs/drs_object.h"
#include "drs/part_file.h"
#include "net/http.h"
#include "util/digest_thread.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace brenvik::drs {

// How a download is checked as it streams.
struct Fetch {
    util::DigestThread* digest = nullptr;        // fed every byte of the file, a resumed one's earlier ones too
    std::optional<std::uint64_t> expected_size;  // the file must have exactly this many bytes
    std::optional<std::uint64_t> total;          // the file's size as the record gives it, to check a resume by
    bool read_error_bodies = false;              // a 400's body may say the URL expired (DownloadSink)
};

// After a range of a file fetched over several connections failed with an error whose remedy is
// time: the wait before it is asked for again (the caller counts and tells the retry), or absent
// when no attempt is left and the download ends with the error.
using SegmentRetry = std::function<std::optional<std::chrono::milliseconds>(const std::exception&)>;

// The DRS client for one object. Requests to the DRS service carry the bearer headers of the
// user's access token; the download URL it hands out is fetched with no header of ours. Refusals
// of the object and access requests that `recoverable` names (a transient status while attempts
// are left; a 401 when a login may follow) are thrown as DrsError with that remedy, printing
// nothing; every other refusal is printed and ends the fetch as below.
class DrsApi {
public:
    DrsApi(api::User& record, std::string object_id, const config::Endpoints& endpoints, net::Client& client);

    // GET <DRS_OBJECT_ENDPOINT>/<uuid>. On 200 the parsed reply; any other status prints
    // "<Response [N]>" and returns absent. Throws DrsError before sending if the access token is
    // absent or the identifier can't stand in a URL path, and for a 200 reply that is not JSON;
    // net::HttpError if the request can't be completed.
    std::optional<nlohmann::json> get_drs_object(const net::Recoverable& recoverable = {});

    // GET `url` (an access request). On 200 the reply's member "url"; any other status prints
    // "<Response [N]>" and returns absent. Throws DrsError before sending if the access token is
    // absent, and for a 200 reply without a text "url" or with a URL that is not https.
    std::optional<std::string> get_https_access_url(const std::string& url, const net::Recoverable& recoverable = {});

    // Streams `url` into "<filename>.part", then renames it over `filename`; returns `filename`.
    // `digest`, if given, is fed every body byte. Throws DrsError naming the status and the file
    // for a status from 400 up (nothing is created), or naming the file when it can't be written;
    // net::HttpError for a broken transfer. On failure the target is untouched and the .part file
    // keeps what arrived.
    std::string download_drs_file(const std::string& url, const std::string& filename,
                                  util::DigestThread* digest = nullptr);

    // download_drs_file up to a complete partial file, which the caller commits (or keeps).
    // Throws as download_drs_file does, and DrsError for a body of another size than expected.
    // A partial file of ours left by an earlier attempt or run is resumed: only the rest is asked
    // for (Range, and If-Range with the validator it was begun with), and the digest is first fed
    // what it holds. One that can't be resumed (longer than the record's total, a reply that does
    // not fit it) is discarded and the file fetched whole in the same call. A 206 that ends before
    // the total its Content-Range gave is followed by a request for the rest, while each reply
    // brings bytes; the file is never handed back shorter than that total.
    PartFile fetch_drs_file(const std::string& url, const std::string& filename, const Fetch& fetch);

    // fetch_drs_file over up to `connections` connections at once, each fetching byte ranges of
    // the file (see segmented_download.h); `fetch.total` is required. A server that answers a
    // range with the whole file gets one connection: fetch_drs_file. `retry`, if given, decides
    // for each failed range whether and when it is asked for again.
    PartFile fetch_drs_file_in_segments(const std::string& url, const std::string& filename, const Fetch& fetch,
                                        unsigned connections, const SegmentRetry& retry);

    // Object record, its first "https" access method, the download URL for it, the download.
    // Returns `filename`. Throws DrsError (or DrsObjectError, net::HttpError) naming the object and
    // what was missing at whichever step can't go on.
    std::string download_file_using_drs(const std::string& filename, util::DigestThread* digest = nullptr);

    // download_file_using_drs up to a complete partial file, which the caller commits (or keeps).
    // With `verify_size`, the body must have exactly the record's `size` bytes.
    PartFile fetch_file_using_drs(const std::string& filename, util::DigestThread* digest, bool verify_size);

    // The steps of fetch_file_using_drs, for a caller that repeats some of them: the record, then
    // the download URL of its "https" access method. Each throws as fetch_file_using_drs does.
    DrsObject get_record(const net::Recoverable& recoverable = {});
    std::string get_download_url(const DrsObject& object, const net::Recoverable& recoverable = {});

    std::string uuid;

private:
    std::vector<net::Header> service_headers(const std::string& what) const;
    // GET `url` with `headers`: on 200 the parsed reply; any other status prints "<Response [N]>"
    // and returns absent. Throws DrsError "<url>: the <reply_name> reply is not JSON".
    std::optional<nlohmann::json> get_json(const std::string& url, std::vector<net::Header> headers,
                                           const char* reply_name, const net::Recoverable& recoverable);

    api::User& user_;
    std::string object_endpoint_;
    net::Client& client_;
};

}  // namespace brenvik::drs

#pragma once

#include "api/user.h"
#include "config/config.h"
#include "drs/drs_error.h"
#include "net/http.h"

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

namespace brenvik::drs {

// What a bulk reply said of one object it was asked for. Nothing in it came from another object's
// part of the reply.
struct BulkAnswer {
    // pending: the server is preparing it (an error_code of 202, ga4gh): its row asks on its own.
    enum class Kind { found, refused, faulty, pending };
    Kind kind = Kind::faulty;
    nlohmann::json value;  // found: the object record, or the element holding the download URL, as given
    long status = 0;       // refused: the reply's error_code for it
    std::string problem;   // faulty: what was wrong, naming the reply and the object
};

// By object id: an answer for every id asked for.
using BulkAnswers = std::map<std::string, BulkAnswer>;

// A bulk request that the service refused with `status` (not 200, not 413, nothing the caller
// cures): its objects are to be asked for one by one.
class BulkRefused : public DrsError {
public:
    BulkRefused(const std::string& what, long status) : DrsError(what), status_(status) {}
    long status() const noexcept { return status_; }

private:
    long status_;
};

// Whether a refusal of a service's first bulk request says it has no bulk interface at all.
bool means_no_bulk_interface(long status) noexcept;

// One object's download URL to ask for: its id and the access id of its https access method.
struct AccessAsk {
    std::string id;
    std::string access_id;
};

// The DRS service's bulk requests (GA4GH DRS 1.4): records and download URLs of many objects in
// one POST each, with the bearer headers of the user's access token. At most `bulk_size` ids go in
// one request; a 413 halves that for this request and every later one, down to one id. Refusals
// that `recoverable` names are thrown as DrsError with that remedy (net::curable_refusal); any
// other status but 200 and 413 is a BulkRefused; a request that can't be completed, a
// net::HttpError. A 200 reply is read into one answer per id asked for: a reply that is not JSON,
// nests too deep or is not of the bulk shape makes every id's answer faulty; an id the reply does
// not mention, or mentions twice (resolved or unresolved), gets a faulty answer naming that;
// elements for ids not asked for are passed over. The replies are bounded as every reply is.
class BulkApi {
public:
    // The bulk requests of `service`, an objects endpoint (the configured one, or, under
    // drs/profile ga4gh, another DRS server's: see object_address.h). A server the access token
    // does not go to is asked with no bearer header. Under ga4gh a 202 is asked again as
    // preparing.h says.
    BulkApi(api::User& user, const config::Endpoints& endpoints, std::string service, net::Client& client,
            unsigned bulk_size);

    // POST <service> {"bulk_object_ids": [...]}: a found answer's value is the
    // record, matched by its "id", not yet checked (DrsObject checks it). `ids` are distinct.
    BulkAnswers records(const std::vector<std::string>& ids, const net::Recoverable& recoverable = {});

    // POST <service>/access {"bulk_object_access_ids": [...]}: a found answer's value
    // is the element of "resolved_drs_object_access_urls" whose "drs_object_id" and
    // "drs_access_id" are the ones asked, its "url" not yet checked. Ids are distinct.
    BulkAnswers urls(const std::vector<AccessAsk>& asks, const net::Recoverable& recoverable = {});

    unsigned limit() const { return limit_; }

private:
    enum class Kind { records, urls };
    BulkAnswers ask(Kind kind, const std::vector<AccessAsk>& asks, const net::Recoverable& recoverable);
    BulkAnswers ask_once(Kind kind, const std::vector<AccessAsk>& asks, const net::Recoverable& recoverable);

    api::User& user_;
    std::string service_;
    bool with_token_;
    bool when_prepared_;  // 202 is waited for
    double max_wait_seconds_;
    net::Client& client_;
    unsigned limit_;
};

}  // namespace brenvik::drs

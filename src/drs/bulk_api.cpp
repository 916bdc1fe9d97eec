/*
 * Sends bulk DRS requests for the records or download URLs of many objects, and turns each reply
 * into one answer per id. Both records and urls go through ask. ask splits the ids into pieces of
 * at most limit_ and hands each piece to ask_once. ask_once builds the POST with request_body,
 * sends it, turns a refusal into an exception and reads a 200 with read_bulk_reply. limit_
 * outlives each call, so a 413 that lowers it also shrinks every later request made by the same
 * BulkApi.
 */
#include "drs/bulk_api.h"

#include "api/api.h"
#include "drs/bulk_reply.h"
#include "drs/object_address.h"
#include "drs/preparing.h"

#include <algorithm>

namespace brenvik::drs {

namespace {

using nlohmann::json;

// Records requests carry a plain list of ids. URL requests wrap each id with a one-element access
// list, as in {"bulk_object_id": "a", "bulk_access_ids": ["https-1"]}. The outer key follows the
// same choice of kind.
std::string request_body(BulkReplyKind kind, const std::vector<AccessAsk>& asks) {
    json ids = json::array();
    for (const AccessAsk& ask : asks) {
        if (kind == BulkReplyKind::records) {
            ids.push_back(ask.id);
        } else {
            ids.push_back({{"bulk_object_id", ask.id}, {"bulk_access_ids", json::array({ask.access_id})}});
        }
    }
    return json{{kind == BulkReplyKind::records ? "bulk_object_ids" : "bulk_object_access_ids", std::move(ids)}}.dump();
}

// A later answer for the same id replaces an earlier one. With distinct ids, the pieces of one
// list never share an id, so nothing is replaced.
void merge(BulkAnswers& into, BulkAnswers more) {
    for (auto& [id, answer] : more) into[id] = std::move(answer);
}

}  // namespace

bool means_no_bulk_interface(long status) noexcept {
    return status == 400 || status == 404 || status == 405 || status == 501;
}

// A bulk_size of 0 becomes a limit of 1, so ask always advances. with_token_ reads service_, which
// is declared and so initialised before it.
BulkApi::BulkApi(api::User& user, const config::Endpoints& endpoints, std::string service, net::Client& client,
                 unsigned bulk_size)
    : user_(user),
      service_(std::move(service)),
      with_token_(token_may_go_to(service_, endpoints)),
      when_prepared_(endpoints.drs_profile == config::DrsProfile::ga4gh),
      max_wait_seconds_(endpoints.drs_max_wait_seconds),
      client_(client),
      limit_(std::max(bulk_size, 1u)) {}

BulkAnswers BulkApi::records(const std::vector<std::string>& ids, const net::Recoverable& recoverable) {
    std::vector<AccessAsk> asks;
    // A records ask has no access id, and request_body never reads one for this kind.
    for (const std::string& id : ids) asks.push_back({id, {}});
    return ask(Kind::records, asks, recoverable);
}

BulkAnswers BulkApi::urls(const std::vector<AccessAsk>& asks, const net::Recoverable& recoverable) {
    return ask(Kind::urls, asks, recoverable);
}

// In pieces of at most the limit; a 413 halves the limit and asks for the piece again in halves.
BulkAnswers BulkApi::ask(Kind kind, const std::vector<AccessAsk>& asks, const net::Recoverable& recoverable) {
    BulkAnswers answers;
    // Example: 10 asks with limit_ 4 go out as 4, 4 and 2. If the second piece gets a 413, limit_
    // becomes 2, first stays at 4, and the remaining 6 go out as 2, 2 and 2.
    for (std::size_t first = 0; first < asks.size();) {
        const std::size_t count = std::min<std::size_t>(limit_, asks.size() - first);
        const std::vector<AccessAsk> piece(asks.begin() + static_cast<std::ptrdiff_t>(first),
                                           asks.begin() + static_cast<std::ptrdiff_t>(first + count));
        try {
            merge(answers, ask_once(kind, piece, recoverable));
        } catch (const BulkRefused& refused) {
            // Only BulkRefused is caught, so DrsError and net::HttpError pass straight through. A
            // 413 for a single id cannot be split, so it is rethrown like any other refusal.
            if (refused.status() != 413 || count == 1) throw;
            // This halves count rather than limit_, so a short last piece of 3 retries as pieces
            // of 1.
            limit_ = static_cast<unsigned>(std::max<std::size_t>(1, count / 2));
            continue;  // the same ids, in smaller pieces
        }
        first += count;
    }
    return answers;
}

BulkAnswers BulkApi::ask_once(Kind kind, const std::vector<AccessAsk>& asks, const net::Recoverable& recoverable) {
    const BulkReplyKind reply_kind = kind == Kind::records ? BulkReplyKind::records : BulkReplyKind::urls;
    const char* what = kind == Kind::records ? "bulk DRS object" : "bulk access";
    // A service meant to get the token but with no token at hand is not contacted.
    if (with_token_ && !user_.brenvik_token)
        throw DrsError(std::string("no access token (the login failed): no ") + what + " request");
    const std::string url = kind == Kind::records ? service_ : service_ + "/access";
    // Every error and problem text names the redacted URL, never the raw one.
    const std::string where = net::redact(url);
    const net::Request request{net::Method::post, url,
                               with_token_ ? api::bearer_headers(*user_.brenvik_token) : std::vector<net::Header>{},
                               request_body(reply_kind, asks)};
    const net::Response reply =
        when_prepared_ ? fetch_when_prepared(client_, request,
                                             {"bulk request for " + std::to_string(asks.size()) + " DRS objects", what,
                                              max_wait_seconds_})
                       : client_.fetch(request);
    if (reply.status != 200) {
        // Statuses that recoverable lets the caller cure become a DrsError carrying the remedy and
        // retry-after. Every other non-200 status, 413 included, becomes a BulkRefused for ask to
        // judge.
        if (const auto refusal = net::curable_refusal(reply.status, reply.retry_after, recoverable, where, what)) {
            throw DrsError(refusal->what(), refusal->remedy(), refusal->retry_after());
        }
        throw BulkRefused(
            where + ": the " + what + " request was refused with HTTP status " + std::to_string(reply.status),
            reply.status);
    }
    // Under ga4gh an unresolved 202 is read as pending, because fetch_when_prepared already waits
    // on 202s. Otherwise such a 202 is faulty.
    return read_bulk_reply(reply.body, reply_kind, asks, where,
                           when_prepared_ ? Accepted::pending : Accepted::faulty);
}

}  // namespace brenvik::drs

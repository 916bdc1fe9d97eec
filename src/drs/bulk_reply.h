#pragma once

#include "drs/bulk_api.h"

#include <string>
#include <string_view>
#include <vector>

namespace brenvik::drs {

// Which bulk reply is read: of records ("resolved_drs_object", matched by "id") or of download
// URLs ("resolved_drs_object_access_urls", matched by "drs_object_id" and "drs_access_id").
enum class BulkReplyKind { records, urls };

// The answers a bulk reply's `body` gives for `asks` (ids distinct; the access ids count for
// URLs only), as BulkApi describes them. `where` (a URL without its query) starts every problem.
// Never throws for bad input. Members besides the two lists, "summary" too, are not read.
// An "error_code" of 202 in "unresolved_drs_objects": faulty (no refusal), or, where a 202 is waited
// for (drs/profile ga4gh), a pending answer.
enum class Accepted { faulty, pending };

BulkAnswers read_bulk_reply(std::string_view body, BulkReplyKind kind, const std::vector<AccessAsk>& asks,
                            const std::string& where, Accepted accepted = Accepted::faulty);

}  // namespace brenvik::drs

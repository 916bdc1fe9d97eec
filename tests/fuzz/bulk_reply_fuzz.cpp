// Any bytes as a bulk reply, of records and of download URLs: one answer for each id asked for,
// never an exception, never an answer for an id not asked for.
#include "drs/bulk_reply.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace brenvik::drs;
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const std::vector<AccessAsk> asks{{"a", "https-1"}, {"b", "https-1"}, {"c", "x"}};
    for (const BulkReplyKind kind : {BulkReplyKind::records, BulkReplyKind::urls}) {
        const BulkAnswers answers = read_bulk_reply(body, kind, asks, "https://drs.test/objects");
        if (answers.size() != asks.size()) std::abort();
        for (const AccessAsk& ask : asks) {
            if (!answers.count(ask.id)) std::abort();
        }
    }
    return 0;
}

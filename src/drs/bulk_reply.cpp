/*
 * Reads a bulk DRS reply body into one BulkAnswer for every id asked for, and never throws on bad
 * input. read_bulk_reply first checks the parse and the top-level shape; any failure there faults
 * every id at once. It then feeds the resolved list, then the unresolved list, into a Gathered.
 * Gathered holds each asked id's access id, counts how often each id is mentioned, and keeps the
 * answers. take closes the gathering by giving a faulty answer to every id that no element
 * mentioned.
 */
#include "drs/bulk_reply.h"

#include "api/reply.h"
#include "drs/json_member.h"

#include <map>
#include <optional>

namespace brenvik::drs {

namespace {

using nlohmann::json;

const char* reply_name(BulkReplyKind kind) {
    return kind == BulkReplyKind::records ? "bulk DRS object" : "bulk access";
}

// The answers being gathered: what the reply said of each id asked for, and how often.
class Gathered {
public:
    // where_ is held by reference, so the string passed in must outlive the Gathered;
    // read_bulk_reply's own parameter does.
    Gathered(BulkReplyKind kind, const std::vector<AccessAsk>& asks, const std::string& where, Accepted accepted)
        : kind_(kind), where_(where), accepted_(accepted) {
        for (const AccessAsk& ask : asks) access_ids_.emplace(ask.id, ask.access_id);
    }

    bool asked(const std::string& id) const { return access_ids_.count(id) > 0; }
    bool pending(const json& element) const {
        const auto code = element.find("error_code");
        // The == test is false for the string "202", so only a numeric 202 counts as pending.
        return accepted_ == Accepted::pending && code != element.end() && *code == 202;
    }
    const std::string& access_id(const std::string& id) const { return access_ids_.at(id); }

    // A second word on an id makes it faulty, whatever the two said: neither can be trusted.
    void give(const std::string& id, BulkAnswer answer) {
        // said_ counts mentions across both lists. An id that is both resolved and unresolved, or
        // listed twice in one object_ids, ends up faulty.
        if (++said_[id] == 1) {
            answers_[id] = std::move(answer);
        } else {
            answers_[id] = faulty("gives DRS object '" + id + "' more than once");
        }
    }

    BulkAnswer faulty(const std::string& what) const {
        return BulkAnswer{BulkAnswer::Kind::faulty, {}, 0, where_ + ": the " + reply_name(kind_) + " reply " + what};
    }

    // Every id gets `what` as its problem.
    BulkAnswers all_faulty(const std::string& what) const {
        BulkAnswers all;
        for (const auto& [id, access] : access_ids_) all[id] = faulty(what);
        return all;
    }

    // This moves answers_ out, so it is called once, after both lists have been read.
    BulkAnswers take() && {
        for (const auto& [id, access] : access_ids_) {
            if (!answers_.count(id)) answers_[id] = faulty("does not mention DRS object '" + id + "'");
        }
        return std::move(answers_);
    }

private:
    BulkReplyKind kind_;
    const std::string& where_;
    Accepted accepted_;
    std::map<std::string, std::string> access_ids_;
    std::map<std::string, unsigned> said_;
    BulkAnswers answers_;
};

// A resolved element's object id, when it is one asked for (and, for a URL, of the access id asked).
const std::string* asked_id(const json& element, BulkReplyKind kind, const Gathered& gathered) {
    // A missing id, a non-string id or an id not asked for gives null. The element is then skipped
    // and faults no id.
    const std::string* id = text_member(element, kind == BulkReplyKind::records ? "id" : "drs_object_id");
    if (!id || !gathered.asked(*id)) return nullptr;
    if (kind == BulkReplyKind::urls) {
        const std::string* access = text_member(element, "drs_access_id");
        // A URL element for the right object but with a different access id, or none, is ignored.
        // Unless another element matches, that id later counts as unmentioned.
        if (!access || *access != gathered.access_id(*id)) return nullptr;
    }
    return id;
}

void read_resolved(const json& list, BulkReplyKind kind, Gathered& gathered) {
    for (const json& element : list) {
        if (const std::string* id = asked_id(element, kind, gathered)) {
            gathered.give(*id, BulkAnswer{BulkAnswer::Kind::found, element, 0, {}});
        }
    }
}

// The element's "error_code" when it is a whole number that can be an HTTP error status.
std::optional<long> status_of(const json& element) {
    const auto code = element.find("error_code");
    if (code == element.end()) return std::nullopt;
    long value = 0;
    // Unsigned values above 599 are zeroed before the cast, so a huge number cannot land in range.
    // A float such as 4.5e2 matches neither pointer, stays 0 and is rejected.
    if (const auto* positive = code->get_ptr<const json::number_unsigned_t*>()) {
        value = *positive > 599 ? 0 : static_cast<long>(*positive);
    } else if (const auto* whole = code->get_ptr<const json::number_integer_t*>()) {
        value = *whole;
    }
    if (value < 400 || value > 599) return std::nullopt;  // a refusal; a 200 or a 302 is none
    return value;
}

// {"error_code": N, "object_ids": [...]}: each id asked for is refused with N.
void read_unresolved(const json& list, Gathered& gathered) {
    for (const json& element : list) {
        // Non-object elements and elements without an array object_ids are skipped, so their ids
        // stay unmentioned.
        const auto ids = element.is_object() ? element.find("object_ids") : element.end();
        if (ids == element.end() || !ids->is_array()) continue;
        const std::optional<long> status = status_of(element);
        for (const json& id : *ids) {
            // Ids that were not asked for are passed over and not counted.
            if (!id.is_string() || !gathered.asked(id.get_ref<const std::string&>())) continue;
            const std::string& name = id.get_ref<const std::string&>();
            // This is checked before the status, because status_of rejects 202 (it is below 400);
            // a waited-for 202 would otherwise be faulty.
            if (gathered.pending(element)) {
                gathered.give(name, BulkAnswer{BulkAnswer::Kind::pending, {}, 202, {}});
                continue;
            }
            gathered.give(name, status ? BulkAnswer{BulkAnswer::Kind::refused, {}, *status, {}}
                                       : gathered.faulty("gives DRS object '" + name +
                                                         "' an error_code that is not an HTTP error status"));
        }
    }
}

}  // namespace

BulkAnswers read_bulk_reply(std::string_view body, BulkReplyKind kind, const std::vector<AccessAsk>& asks,
                            const std::string& where, Accepted accepted) {
    Gathered gathered(kind, asks, where, accepted);
    const api::ParsedReply parsed = api::parse_reply(body);
    // A body that is not JSON, or nests too deep, faults every id with the parser's description.
    if (parsed.problem != api::ReplyProblem::none) return gathered.all_faulty(api::describe(parsed.problem));
    const json& reply = parsed.json;
    if (!reply.is_object()) return gathered.all_faulty("is not a JSON object");
    const char* resolved_name =
        kind == BulkReplyKind::records ? "resolved_drs_object" : "resolved_drs_object_access_urls";
    const json empty = json::array();
    const auto resolved = reply.find(resolved_name);
    const auto unresolved = reply.find("unresolved_drs_objects");
    // A missing or null list counts as empty, so a reply may give only one of the two lists; {}
    // leaves every id unmentioned.
    const json& found = resolved == reply.end() || resolved->is_null() ? empty : *resolved;
    const json& refused = unresolved == reply.end() || unresolved->is_null() ? empty : *unresolved;
    if (!found.is_array()) return gathered.all_faulty(std::string("member \"") + resolved_name + "\" is not a list");
    if (!refused.is_array()) return gathered.all_faulty("member \"unresolved_drs_objects\" is not a list");
    // Resolved is read before unresolved. The order only decides which answer a second mention
    // replaces, and a second mention is faulty either way.
    read_resolved(found, kind, gathered);
    read_unresolved(refused, gathered);
    return std::move(gathered).take();
}

}  // namespace brenvik::drs

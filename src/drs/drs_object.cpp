/*
 * Turns a DRS object reply into a DrsObject, then reads its access methods and checksums on
 * demand. A private Reader fetches and type-checks members and throws DrsObjectError labelled with
 * the reply's id. The constructor uses it to require text members, or under the ga4gh profile to
 * let some be left out. It keeps the checksum and access-method lists as raw JSON. Their elements
 * are only checked when get_access_id_by_type, access_method_by_type or record_checksums walks
 * them, so a faulty element surfaces at that step rather than at construction.
 */
#include "drs/drs_object.h"

#include "drs/json_member.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

namespace brenvik::drs {

namespace {

using nlohmann::json;

// Names the object in messages by the id the reply gives, if it gives a usable one.
std::string object_label(const json& reply) {
    // The id is read without Reader, so the label of a reply whose id is missing or not text is
    // built without throwing.
    if (const std::string* id = text_member(reply, "id")) return "DRS object '" + *id + "'";
    return "DRS object (no id)";
}

// Holds a reference to the reply, so it must not outlive that JSON. Each accessor throws through
// fail instead of returning an error.
class Reader {
public:
    explicit Reader(const json& reply) : reply_(reply), label_(object_label(reply)) {}

    const json& member(const char* name, const char* kind) const {
        const auto found = reply_.find(name);
        if (found == reply_.end()) fail(name, "is missing");
        // Null is told apart from missing and names the wanted kind, e.g. member "size" is null;
        // it must be a whole number.
        if (found->is_null()) fail(name, std::string("is null; it must be ") + kind);
        return *found;
    }

    std::string text(const char* name) const {
        const json& value = member(name, "text");
        if (!value.is_string()) fail(name, std::string("must be text, not ") + value.type_name());
        return value.get<std::string>();
    }

    // Text the record may leave out: empty when absent or null.
    std::string optional_text(const char* name) const {
        const auto found = reply_.find(name);
        if (found == reply_.end() || found->is_null()) return {};
        // A present member that is not text still throws; only absence or null give the empty
        // string.
        return text(name);
    }

    const json& list(const char* name) const {
        const json& value = member(name, "a list");
        if (!value.is_array()) fail(name, std::string("must be a list, not ") + value.type_name());
        return value;
    }

    std::uint64_t whole_number(const char* name) const {
        const json& value = member(name, "a whole number");
        // JSON may hold a whole number as unsigned, signed or floating. Each form is accepted when
        // it is whole and from 0 up.
        if (value.is_number_unsigned()) return value.get<std::uint64_t>();
        if (value.is_number_integer()) {
            const auto number = value.get<std::int64_t>();
            if (number >= 0) return static_cast<std::uint64_t>(number);
        } else if (value.is_number_float()) {
            const double number = value.get<double>();
            // 0x1p64 is 2^64, so the conversion cannot overflow. E.g. 1024.0 passes, while 1024.5
            // and -1.0 fall through to fail.
            if (number >= 0 && number < 0x1p64 && std::floor(number) == number) {
                return static_cast<std::uint64_t>(number);
            }
        } else if (value.is_string()) {
            const std::string& digits = value.get_ref<const std::string&>();
            std::uint64_t number = 0;
            const char* end = digits.data() + digits.size();
            const auto [stop, error] = std::from_chars(digits.data(), end, number);
            // from_chars takes no sign, space or "0x": exactly the decimal digits of a whole number.
            if (!digits.empty() && error == std::errc{} && stop == end) return number;
        }
        // A negative integer, a fraction, bad text or any other type ends here, with the value
        // dumped in the message.
        fail(name, "must be a whole number from 0 up, or its decimal text, not " + value.dump());
    }

    [[noreturn]] void fail(const char* name, const std::string& problem) const {
        throw DrsObjectError(label_ + ": member \"" + name + "\" " + problem);
    }

private:
    const json& reply_;
    std::string label_;
};

}  // namespace

DrsObject::DrsObject(const nlohmann::json& reply, config::DrsProfile profile) {
    if (!reply.is_object()) {
        throw DrsObjectError("the DRS object reply is not a JSON object but " + std::string(reply.type_name()));
    }
    const Reader read(reply);
    const bool standard = profile == config::DrsProfile::ga4gh;
    // Under ga4gh, description, mime_type, name and updated_time may be absent or null and become
    // empty; other profiles require each as text.
    const auto maybe_text = [&](const char* member) {
        return standard ? read.optional_text(member) : read.text(member);
    };
    id = read.text("id");
    description = maybe_text("description");
    created_time = read.text("created_time");
    mime_type = maybe_text("mime_type");
    name = maybe_text("name");
    size = read.whole_number("size");
    updated_time = maybe_text("updated_time");
    checksum_list = read.list("checksums");
    // Only the count is kept in `checksums`; the elements stay unchecked in checksum_list for
    // record_checksums.
    checksums = checksum_list.size();
    self_uri = read.text("self_uri");
    // A bundle has no access methods: it is refused when it is to be downloaded, not here.
    const auto methods = reply.find("access_methods");
    // Outside ga4gh the list is required. Under ga4gh an absent or null member leaves
    // access_methods unset, which access_method_by_type refuses.
    if (!standard || (methods != reply.end() && !methods->is_null())) access_methods = read.list("access_methods");
}

std::optional<std::string> DrsObject::get_access_id_by_type(const std::string& type) const {
    const std::string where = "DRS object '" + id + "': access_methods[";
    // Elements are searched in order and the first match wins. An earlier element with no text
    // "type" throws even if a later one would match.
    for (std::size_t i = 0; i < access_methods.size(); ++i) {
        const json& method = access_methods[i];
        const std::string* found_type = text_member(method, "type");
        if (!found_type) throw DrsObjectError(where + std::to_string(i) + "] has no text member \"type\"");
        if (*found_type != type) continue;
        const std::string* access_id = text_member(method, "access_id");
        if (!access_id) {
            throw DrsObjectError(where + std::to_string(i) + "] (type \"" + type +
                                 "\") has no text member \"access_id\"");
        }
        return *access_id;
    }
    return std::nullopt;
}

std::optional<std::pair<const nlohmann::json*, std::size_t>> DrsObject::access_method_by_type(
    const std::string& type) const {
    const std::string where = "DRS object '" + id + "'";
    if (access_methods.is_null()) {
        throw DrsObjectError(where + " has no member \"access_methods\" (a bundle?): there is nothing to download");
    }
    for (std::size_t i = 0; i < access_methods.size(); ++i) {
        const json& method = access_methods[i];
        const std::string* found_type = text_member(method, "type");
        if (!found_type) {
            throw DrsObjectError(where + ": access_methods[" + std::to_string(i) + "] has no text member \"type\"");
        }
        // Returns the element's address with its index, so the caller can name access_methods[i];
        // the pointer is valid only as long as this object.
        if (*found_type == type) return std::pair{&method, i};
    }
    return std::nullopt;
}

namespace {

// The digest a checksum type names, "md5" or "sha256"; empty for a type this program can't compute.
std::string algorithm_of(std::string type) {
    // Compared in lower case, so "MD5" and "SHA-256" are accepted.
    std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
    if (type == "md5") return "md5";
    if (type == "sha-256" || type == "sha256") return "sha256";
    return {};
}

// `value` in lower case when it is `digits` hex digits; empty otherwise.
std::string lower_hex(const std::string& value, std::size_t digits) {
    // Length first, e.g. an md5 must be exactly 32 characters; then every character must be a hex
    // digit.
    if (value.size() != digits) return {};
    std::string lower;
    for (const char c : value) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
        lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    return lower;
}

}  // namespace

std::vector<RecordChecksum> record_checksums(const DrsObject& record) {
    std::vector<RecordChecksum> found;
    for (std::size_t i = 0; i < record.checksum_list.size(); ++i) {
        const json& element = record.checksum_list[i];
        const std::string where = "DRS object '" + record.id + "': checksums[" + std::to_string(i) + "]";
        const std::string* type = text_member(element, "type");
        if (!type) throw DrsObjectError(where + " has no text member \"type\"");
        std::string algorithm = algorithm_of(*type);
        // A type this program can't compute is skipped without looking at its value.
        if (algorithm.empty()) continue;
        // An md5 is 128 bits, 32 hex digits; a sha256 is 256 bits, 64.
        const std::size_t digits = algorithm == "md5" ? 32 : 64;
        const std::string* value = text_member(element, "checksum");
        std::string hex = value ? lower_hex(*value, digits) : std::string();
        if (hex.empty()) {
            throw DrsObjectError(where + " (type \"" + *type + "\"): \"checksum\" must be " + std::to_string(digits) +
                                 " hex digits");
        }
        // The type is kept as the record spelled it, beside the normalised algorithm and the
        // lower-case hex.
        found.push_back({*type, std::move(algorithm), std::move(hex)});
    }
    return found;
}

}  // namespace brenvik::drs

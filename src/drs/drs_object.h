#pragma once

#include "config/config.h"
#include "drs/drs_error.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brenvik::drs {

// A DRS object reply that does not fit the record, or an access method without its members.
// The message names the member and, when the reply gives it, the object's id.
class DrsObjectError : public DrsError {
public:
    using DrsError::DrsError;
};

// The DRS object record. Made from the object reply; its members are typed. The portal's profile
// requires all ten; the ga4gh profile only id, self_uri, size, created_time and checksums, the
// others being empty when absent or null. Other members of the reply are ignored.
class DrsObject {
public:
    // Throws DrsObjectError if the reply is not a JSON object, or a required member is missing or
    // null, or a member is of the wrong kind. `size` is a whole number from 0 up, given as a JSON
    // integer (or a float with no fraction) or as its decimal digits in text ("123"); "12a", 12.5
    // and -1 are refused.
    explicit DrsObject(const nlohmann::json& reply, config::DrsProfile profile = config::DrsProfile::portal);

    // The "access_id" of the first access method whose "type" equals `type` exactly; absent if
    // none does. Throws DrsObjectError if a method before the match is not an object with a text
    // "type", or the match lacks a text "access_id".
    std::optional<std::string> get_access_id_by_type(const std::string& type) const;

    // The first access method whose "type" equals `type` exactly, and its index; absent if none
    // does. Throws DrsObjectError if the record has no access methods (a bundle has none: there
    // is nothing to download), or a method before the match is not an object with a text "type".
    std::optional<std::pair<const nlohmann::json*, std::size_t>> access_method_by_type(const std::string& type) const;

    std::string id;
    std::string description;
    std::string created_time;
    std::string mime_type;
    std::string name;
    std::uint64_t size = 0;
    std::string updated_time;
    std::size_t checksums = 0;     // how many the list holds
    nlohmann::json checksum_list;  // an array, elements as they came: read only by record_checksums()
    std::string self_uri;
    nlohmann::json access_methods;  // an array, elements as they came; null when a ga4gh record has none
};

// A checksum of the record that a download can be checked against.
struct RecordChecksum {
    std::string type;       // as the record names it: "sha-256", "MD5", ...
    std::string algorithm;  // "md5" or "sha256", as util::Digest names them
    std::string value;      // lower-case hex
};

// The record's checksums whose "type" is md5, sha-256 or sha256 in any case, in their order; others
// are skipped. Throws DrsObjectError naming the element for one that is not an object with a text
// "type", or whose "checksum" is not hex (either case) of its type's length.
std::vector<RecordChecksum> record_checksums(const DrsObject& record);

}  // namespace brenvik::drs

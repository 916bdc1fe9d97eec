#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace brenvik::drs {

// The member `name` of `value` when it is text; null when it is missing or not text, or `value`
// is not an object.
inline const std::string* text_member(const nlohmann::json& value, const char* name) {
    const auto found = value.find(name);  // end() for anything but an object
    return found != value.end() && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

}  // namespace brenvik::drs

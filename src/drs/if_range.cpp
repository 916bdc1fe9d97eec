#include "drs/if_range.h"

#include <string_view>

namespace brenvik::drs {

namespace {

constexpr std::string_view weak_prefix = "W/";

std::string_view opaque(std::string_view validator) {
    if (validator.starts_with(weak_prefix)) validator.remove_prefix(weak_prefix.size());
    return validator;
}

}  // namespace

std::optional<net::Header> if_range(const std::string& validator) {
    if (validator.empty() || validator.starts_with(weak_prefix)) return std::nullopt;
    return net::Header{"If-Range", validator};
}

bool contradicts(const std::string& seen, const std::string& begun_with) {
    // A 206 carries the validators a 200 would: one that names none does not confirm the version.
    return !begun_with.empty() && opaque(seen) != opaque(begun_with);
}

}  // namespace brenvik::drs

#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace brenvik::portal {

// An enum value and its name in fixtures, options and messages. One table per enum keeps the two
// directions from drifting apart.
template <typename Enum>
struct Named {
    Enum value;
    std::string_view name;
};

// The name of `value`; "?" for a value the table lacks.
template <typename Enum, std::size_t N>
std::string name_of(const std::array<Named<Enum>, N>& table, Enum value) {
    for (const auto& entry : table) {
        if (entry.value == value) return std::string(entry.name);
    }
    return "?";
}

// The value called `name`, or absent.
template <typename Enum, std::size_t N>
std::optional<Enum> find_named(const std::array<Named<Enum>, N>& table, std::string_view name) {
    for (const auto& entry : table) {
        if (entry.name == name) return entry.value;
    }
    return std::nullopt;
}

// The value called `name`; throws std::invalid_argument "unknown <what> '<name>'".
template <typename Enum, std::size_t N>
Enum parse_named(const std::array<Named<Enum>, N>& table, const std::string& name, const std::string& what) {
    if (const auto value = find_named(table, name)) return *value;
    throw std::invalid_argument("unknown " + what + " '" + name + "'");
}

// All names in table order, separated by ", ".
template <typename Enum, std::size_t N>
std::string names_listed(const std::array<Named<Enum>, N>& table) {
    std::string text;
    for (const auto& entry : table) {
        if (!text.empty()) text += ", ";
        text += entry.name;
    }
    return text;
}

}  // namespace brenvik::portal

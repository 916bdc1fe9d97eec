#pragma once

#include <chrono>
#include <concepts>
#include <string>
#include <string_view>

namespace brenvik::cli::log {

// `text` as a JSON string, quotes included: '"', '\\' and control characters escaped, a byte that
// is not part of valid UTF-8 as U+FFFD, so that any name or path from outside gives valid JSON.
std::string json_string(std::string_view text);

// The moment in RFC 3339, UTC, to the millisecond: "2026-12-17T22:11:07.123Z".
std::string rfc3339(std::chrono::system_clock::time_point at);

// One event of the log: its time, its name, and its members in the order they were added.
class Event {
public:
    explicit Event(std::string_view name, std::chrono::system_clock::time_point at = std::chrono::system_clock::now());

    Event& add(std::string_view key, std::string_view text);
    Event& add(std::string_view key, const char* text) { return add(key, std::string_view(text)); }
    Event& add(std::string_view key, const std::string& text) { return add(key, std::string_view(text)); }
    Event& add(std::string_view key, bool value) { return raw(key, value ? "true" : "false"); }
    Event& add(std::string_view key, double number);  // with three decimals: seconds
    template <std::integral Number>
    requires(!std::same_as<Number, bool>) Event& add(std::string_view key, Number number) {
        return raw(key, std::to_string(number));
    }
    // A member whose value is JSON text already (an object, null).
    Event& raw(std::string_view key, std::string_view json);
    // Members put before those added so far (the row's, before what a worker said of it).
    Event& put_first(const Event& members);

    const std::string& name() const { return name_; }

    // {"time":...,"event":...,<members>} and a line end.
    std::string line() const;
    // The members alone, as an object: {"k":v,...}.
    std::string object() const;

    // What a worker sends of it to the main process, and back; from_wire throws
    // std::invalid_argument for text that is not one.
    std::string wire() const;
    static Event from_wire(std::string_view text);

private:
    Event() = default;
    std::string time_;
    std::string name_;
    std::string members_;  // each ',"key":value'
};

}  // namespace brenvik::cli::log

#pragma once

// Text checks the end-to-end tests share: on a run's standard output and error, with failure
// messages that show what was looked for and where.

#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace brenvik::e2e {

// `text` as a failure message shows it: cut after 3000 bytes, with its full size.
inline std::string excerpt(const std::string& text) {
    return text.size() <= 3000 ? text : text.substr(0, 3000) + "... (" + std::to_string(text.size()) + " bytes)";
}

inline ::testing::AssertionResult contains(const std::string& text, const std::string& part) {
    if (text.find(part) != std::string::npos) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "missing: " << excerpt(part) << "\nin: " << excerpt(text);
}

inline ::testing::AssertionResult lacks(const std::string& text, const std::string& part) {
    if (text.find(part) == std::string::npos) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "unexpected: " << excerpt(part) << "\nin: " << excerpt(text);
}

// How often `part` occurs in `text`, not overlapping.
inline std::size_t occurrences(std::string_view text, std::string_view part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// The last line of a stream, without its line end; empty for an empty stream.
inline std::string last_line(const std::string& text) {
    const std::vector<std::string> all = lines(text);
    return all.empty() ? std::string() : all.back();
}

// The run's failure line for a row: "<name> (<id>): <error>" from the start of a line to the next
// line end after that lead (a name may itself hold a line feed); empty if there is none.
inline std::string failure_line(const std::string& err, const std::string& name, const std::string& id) {
    const std::string lead = name + " (" + id + "): ";
    for (std::size_t at = err.find(lead); at != std::string::npos; at = err.find(lead, at + 1)) {
        if (at == 0 || err[at - 1] == '\n') return err.substr(at, err.find('\n', at + lead.size()) - at);
    }
    return {};
}

// The five-line report block of one row as it must appear on standard output.
inline std::string report(const std::string& file_name, const std::string& uuid, const std::string& result) {
    const std::string rule(58, '=');
    return rule + "\nFile Name: " + file_name + "\nUUID: " + uuid + "\nChecksum Validation: " + result + "\n" + rule +
           "\n";
}

// The bearer headers on a request to the portal's data or DRS service: "Authorization" with
// "bearer <token>", then "Content-Type" with "application/json", each once.
inline void expect_bearer_headers(const portal::RecordedRequest& request, const std::string& token) {
    SCOPED_TRACE("bearer headers of " + request.target);
    EXPECT_EQ(request.header("Authorization"), "bearer " + token);
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    const std::vector<std::string> names = request.header_names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "Authorization"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "Content-Type"), 1);
    EXPECT_LT(std::find(names.begin(), names.end(), "Authorization"),
              std::find(names.begin(), names.end(), "Content-Type"));
}

// Polls `done` every 20 ms until it holds or `limit` has passed.
template <typename Predicate>
bool eventually(Predicate done, std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

}  // namespace brenvik::e2e

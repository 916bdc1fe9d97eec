/*
 * Repeats a request while the server answers 202 Accepted, sleeping between tries for a wait
 * derived from its Retry-After. preparing_delay clamps that wait or refuses it;
 * fetch_when_prepared loops over client.fetch, prints a line on standard error and sleeps after
 * each 202. A Waiting object that lives through the loop turns the progress state on before the
 * first sleep and off again however the function leaves.
 */
#include "drs/preparing.h"

#include "drs/drs_error.h"
#include "net/retry.h"
#include "os/console.h"
#include "progress/events.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <thread>

namespace brenvik::drs {

namespace {

// An HTTP date that has passed (delta-seconds are never in the past; 0 asks for no wait).
bool gone_by(std::string_view retry_after, const std::optional<std::chrono::milliseconds>& parsed) {
    // Only a value that does not start with a digit counts as a date, so the delta "0", which
    // parses to 0 ms, is never gone by and becomes the 1 s least instead.
    const bool date = !retry_after.empty() && !std::isdigit(static_cast<unsigned char>(retry_after.front()));
    return date && parsed == std::chrono::milliseconds(0);
}

}  // namespace

std::optional<std::chrono::milliseconds> preparing_delay(std::string_view retry_after, double max_seconds,
                                                         std::chrono::system_clock::time_point now) {
    using std::chrono::milliseconds;
    constexpr milliseconds least{1000};
    constexpr milliseconds unsaid{5000};
    const std::optional<milliseconds> parsed = net::parse_retry_after(retry_after, now);
    // An unreadable value is not refused: parsed is then empty and the 5 s default applies.
    // "86401" passes the horizon by 1000 ms and is refused, while "86400" is kept.
    if (gone_by(retry_after, parsed) || (parsed && *parsed > preparing_horizon)) return std::nullopt;
    const auto most = milliseconds(static_cast<long long>(max_seconds * 1000));
    // The least is applied before the most, so the most wins: "7" with 0.05 s gives max(7000,
    // 1000) = 7000, then min(7000, 50) = 50 ms.
    return std::min(std::max(parsed.value_or(unsaid), least), most);
}

namespace {

// Tells the status line the row waits, from the first 202 until a reply is handed back.
class Waiting {
public:
    Waiting() = default;
    ~Waiting() {
        if (waiting_) progress::preparing(false);
    }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;
    void begin() const {
        if (!waiting_) progress::preparing(true);
        waiting_ = true;
    }

private:
    mutable bool waiting_ = false;
};

std::string seconds_text(std::chrono::milliseconds wait) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(wait.count()) / 1000.0);
    return text;
}

}  // namespace

net::Response fetch_when_prepared(net::Client& client, const net::Request& request, const PreparingRequest& about) {
    const std::string what = std::string("the ") + about.reply_name + " request";
    const Waiting waiting;
    // The first fetch has asked_again 0, so up to preparing_requests + 1 fetches are made, and the
    // check below throws on the last 202 before any wait.
    for (unsigned asked_again = 0;; ++asked_again) {
        net::Response reply = client.fetch(request);
        if (reply.status != 202) return reply;
        if (asked_again == preparing_requests) {
            throw DrsError(net::redact(request.url) + ": " + what + " was answered 202 Accepted " +
                           std::to_string(preparing_requests + 1) + " times: the file is still being prepared");
        }
        const auto wait = preparing_delay(reply.retry_after, about.max_seconds, std::chrono::system_clock::now());
        if (!wait) {
            // Parsed again only to say which limit refused the wait.
            const auto parsed = net::parse_retry_after(reply.retry_after, std::chrono::system_clock::now());
            throw DrsError(net::redact(request.url) + ": " + what + " was answered 202 Accepted with Retry-After '" +
                           os::console::cut(reply.retry_after) + "', " +
                           (gone_by(reply.retry_after, parsed) ? "a time gone by" : "more than a day ahead") +
                           ": not asked again");
        }
        os::console::err(os::console::one_line(about.subject + ": the file is being prepared (202 Accepted to " + what +
                                               "); asking again in " + seconds_text(*wait) + " s (" +
                                               std::to_string(asked_again + 1) + " of " +
                                               std::to_string(preparing_requests) + ")"));
        waiting.begin();
        std::this_thread::sleep_for(*wait);
    }
}

}  // namespace brenvik::drs

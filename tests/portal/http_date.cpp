/*
 * Formats times in UTC through gmtime_r: http_date for HTTP headers, iso_date for ISO 8601 text,
 * and unix_now for the current epoch second.
 */
#include "portal/http_date.h"

#include <cstdio>
#include <ctime>

namespace brenvik::portal {

namespace {

std::tm utc(std::time_t seconds) {
    // Zero-initialised, so every field has a defined value before gmtime_r fills it.
    std::tm parts{};
    ::gmtime_r(&seconds, &parts);
    return parts;
}

}  // namespace

std::string http_date(std::chrono::system_clock::time_point time) {
    // Names spelled out here: strftime's %a and %b follow the locale.
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::tm t = utc(std::chrono::system_clock::to_time_t(time));
    char text[80];
    // The % 7 and % 12 keep the indexes inside the name arrays.
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[t.tm_wday % 7], t.tm_mday,
                  months[t.tm_mon % 12], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    return text;
}

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string iso_date(std::int64_t seconds) {
    const std::tm t = utc(static_cast<std::time_t>(seconds));
    char text[80];
    // tm_year counts from 1900 and tm_mon from 0, hence the added 1900 and 1.
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec);
    return text;
}

}  // namespace brenvik::portal

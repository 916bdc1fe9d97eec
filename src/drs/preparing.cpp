#include "drs/preparing.h"

#include "net/retry.h"

#include <algorithm>

namespace brenvik::drs {

std::chrono::milliseconds preparing_delay(std::string_view retry_after, double max_seconds,
                                          std::chrono::system_clock::time_point now) {
    using std::chrono::milliseconds;
    constexpr milliseconds least{1000};
    constexpr milliseconds unsaid{5000};
    const milliseconds asked = net::parse_retry_after(retry_after, now).value_or(unsaid);
    const auto most = milliseconds(static_cast<long long>(max_seconds * 1000));
    return std::min(std::max(asked, least), most);
}

}  // namespace brenvik::drs

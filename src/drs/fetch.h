#pragma once

#include "util/digest_thread.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>

namespace brenvik::drs {

// How a download is checked as it streams.
struct Fetch {
    util::DigestFeed* digest = nullptr;          // fed every byte of the file, a resumed one's earlier ones too
    std::optional<std::uint64_t> expected_size;  // the file must have exactly this many bytes
    std::optional<std::uint64_t> total;          // the file's size as the record gives it, to check a resume by
    bool read_error_bodies = false;              // a 400's body may say the URL expired (DownloadSink)
};

// After a range of a file fetched over several connections failed with an error whose remedy is
// time: the wait before it is asked for again (the caller counts and tells the retry), or absent
// when no attempt is left and the download ends with the error.
using SegmentRetry = std::function<std::optional<std::chrono::milliseconds>(const std::exception&)>;

}  // namespace brenvik::drs

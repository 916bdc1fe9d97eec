#pragma once

#include "drs/drs_error.h"
#include "drs/fetch.h"
#include "drs/part_file.h"
#include "net/http.h"
#include "net/transfers.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>

namespace brenvik::drs {

// How one file is fetched over several connections.
struct Segmenting {
    unsigned connections = 1;  // at most this many ranged requests at once
    SegmentRetry retry;        // absent: a failed range ends the download
};

// Why a segmented download gave way to a download over one connection.
class NoRanges : public DrsError {
public:
    using DrsError::DrsError;
};

// Fetches `url` into the partial file of `filename` in byte ranges over up to
// `how.connections` connections at once, kept in `client`'s connection cache, and returns the complete partial file for the caller
// to commit (as DrsApi::fetch_drs_file does). `fetch.total`, the record's size, is required.
// The partial file's mark holds which ranges are complete, so a later call resumes only the missing
// ones. `fetch.digest` is fed the file's bytes in order: each as it arrives when it continues
// the complete beginning, else read back (from the page cache) once the beginning reaches it.
// Throws NoRanges, having sent no byte to the file, when the server answers a range with the
// whole file; DrsError (or net::HttpError) naming the file when it can't be made whole, the
// partial file and its mark kept.
PartFile fetch_segmented(net::Client& client, const std::string& url, const std::string& filename,
                         const Fetch& fetch, const Segmenting& how);

// The same over `transfers`, which are stopped when it returns or throws.
PartFile fetch_segmented(net::Transfers& transfers, const std::string& url, const std::string& filename,
                         const Fetch& fetch, const Segmenting& how);

}  // namespace brenvik::drs

#pragma once

#include "net/request.h"

#include <chrono>
#include <curl/curl.h>
#include <exception>
#include <string>

namespace brenvik::net {

// What a failure that libcurl reports with `code` and its message `detail` (CURLOPT_ERRORBUFFER)
// calls for: time for one the network or the server broke, nothing for one that would come again.
// `os_error` is CURLINFO_OS_ERRNO.
Remedy remedy_of_code(CURLcode code, long os_error, const std::string& detail);

// One attempt at a request: carries the body to its sink from inside libcurl's callbacks, which
// must not throw, and remembers why an attempt ended early.
class Transfer {
public:
    Transfer(CURL* curl, Sink& sink, const Request& request, const Options& options, std::string where,
             std::string origin);
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // libcurl callbacks; `self` is the Transfer.
    static int on_progress(void* self, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent);
    static size_t on_data(char* data, size_t, size_t size, void* self);
    static int on_prereq(void* self, char*, char*, int, int);

    // Tells the sink the final status, once; refuses partial content first. False (the failure
    // kept for outcome()) if that threw.
    bool begin();

    // The status of the attempt that ended with `code`, or the HttpError (or the sink's exception)
    // that ended it. `error_buffer` is the handle's CURLOPT_ERRORBUFFER.
    long outcome(CURLcode code, const char* error_buffer, const Options& options);

    // Whether an attempt that ended with `code` broke on bytes an earlier reply left on a reused
    // connection, before the sink heard anything: then it is worth sending once more on a new one.
    bool worth_resending(CURLcode code) const;

    // Whether the last request of the transfer had been sent when it ended: a time-out then came
    // from the low-speed rule, not from connecting.
    bool last_request_sent() const;
    // Whether no byte has moved for `limit`, give or take the second between two progress calls.
    bool silent_for(std::chrono::seconds limit) const;

private:
    void refuse_partial_content(long status) const;
    // The final reply's header `name`; empty if it has none.
    std::string final_header(const char* name) const;

    CURL* curl_;
    Sink& sink_;
    std::string where_;
    std::string origin_;  // the request's own origin; empty: any https redirect is followed
    bool whole_body_wanted_;
    std::chrono::seconds stall_limit_;
    const RateLimit* rate_limit_;
    bool begun_ = false;
    bool stalled_ = false;
    std::exception_ptr failure_;
    std::string refused_origin_;  // a redirect target's origin that the redirect policy refused
    long sent_after_redirects_ = -1;  // the redirect count when a request was last about to be sent
    curl_off_t seen_ = -1;
    std::chrono::steady_clock::time_point last_byte_ = std::chrono::steady_clock::now();
};

}  // namespace brenvik::net

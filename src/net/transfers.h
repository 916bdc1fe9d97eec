#pragma once

#include "net/request.h"

#include <chrono>
#include <cstddef>
#include <exception>
#include <vector>

namespace brenvik::net {

// Streamed requests under way at once, each into its own sink: what a download over several
// connections drives. Streams is the one over the network; a test plays scripted replies instead.
class Transfers {
public:
    virtual ~Transfers() = default;

    // Starts `request` into `sink`, which must outlive the request's end; `tag` comes back with
    // it. Throws HttpError, before anything is sent, for a request it refuses.
    virtual void start(const Request& request, Sink& sink, std::size_t tag) = 0;

    // Abandons every request under way; their sinks hear nothing more.
    virtual void stop_all() = 0;

    struct Ended {
        std::size_t tag = 0;
        long status = 0;           // when no error
        std::exception_ptr error;  // an HttpError, or what the sink threw
    };
    // Moves the transfers on for up to `most` and returns those that ended meanwhile (maybe none).
    virtual std::vector<Ended> wait(std::chrono::milliseconds most) = 0;
};

}  // namespace brenvik::net

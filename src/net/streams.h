#pragma once

#include "net/http.h"

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <vector>

namespace brenvik::net {

// Several streamed requests at once, each into its own sink, over one libcurl multi handle: the
// way one file is fetched over several connections. A request may be started whenever another
// ends; each request has a TCP connection to itself (HTTP/2 streams are not multiplexed onto one),
// and connections are kept for the next request to the same host. The rules of Client::stream
// hold for each request (https only, the time-outs and the low-speed rule, partial content only
// when asked for). Not thread-safe.
class Streams {
public:
    explicit Streams(Options options);
    ~Streams();
    Streams(const Streams&) = delete;
    Streams& operator=(const Streams&) = delete;

    // Starts `request` into `sink`, which must outlive the request's end; `tag` comes back with
    // it. Throws HttpError, before anything is sent, as Client::stream does for a request it
    // refuses.
    void start(const Request& request, Sink& sink, std::size_t tag);

    // Abandons every request under way; their sinks hear nothing more.
    void stop_all();

    // Requests started and not yet ended.
    std::size_t running() const;

    struct Ended {
        std::size_t tag = 0;
        long status = 0;           // when no error
        std::exception_ptr error;  // an HttpError, or what the sink threw
    };
    // Moves the transfers on for up to `most` and returns those that ended meanwhile (maybe none).
    std::vector<Ended> wait(std::chrono::milliseconds most);

private:
    struct Slot;
    void launch(Slot& slot, bool fresh);

    Options options_;
    struct Multi;
    std::unique_ptr<Multi> multi_;
    std::vector<std::unique_ptr<Slot>> slots_;
};

}  // namespace brenvik::net

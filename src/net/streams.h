#pragma once

#include "net/http.h"
#include "net/transfers.h"

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <vector>

namespace brenvik::net {

// Several streamed requests at once, each into its own sink, over one libcurl multi handle: the
// way one file is fetched over several connections. A request may be started whenever another
// ends; each request has a TCP connection to itself (HTTP/2 streams are not multiplexed onto one),
// and connections are kept for the next request to the same host, in the connection cache of the
// Client they are made beside, which its own requests reuse too. The rules of Client::stream
// hold for each request (https only, the time-outs and the low-speed rule, partial content only
// when asked for). Not thread-safe.
class Streams : public Transfers {
public:
    // Takes `beside`'s options and connection cache; ends before `beside` does.
    explicit Streams(Client& beside);
    ~Streams() override;
    Streams(const Streams&) = delete;
    Streams& operator=(const Streams&) = delete;

    // Throws HttpError, before anything is sent, as Client::stream does for a request it refuses.
    void start(const Request& request, Sink& sink, std::size_t tag) override;
    void stop_all() override;
    std::vector<Ended> wait(std::chrono::milliseconds most) override;

private:
    struct Slot;
    void launch(Slot& slot, bool fresh);

    Options options_;
    ConnectionCache& connections_;
    struct Multi;
    std::unique_ptr<Multi> multi_;
    std::vector<std::unique_ptr<Slot>> slots_;
};

}  // namespace brenvik::net

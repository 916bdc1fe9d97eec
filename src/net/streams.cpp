#include "net/streams.h"

#include "net/connection_cache.h"
#include "net/curl_handle.h"
#include "net/easy_options.h"
#include "net/request_check.h"
#include "net/transfer.h"

#include <algorithm>

namespace brenvik::net {

struct Streams::Multi {
    CurlMulti handle;
};

// One easy handle and what its request needs while it runs; kept for the next request.
struct Streams::Slot {
    CurlEasy curl;
    char error[CURL_ERROR_SIZE] = {};
    Request request;
    CurlSlist headers;
    std::string where;
    std::unique_ptr<Transfer> transfer;
    Sink* sink = nullptr;
    std::size_t tag = 0;
    bool busy = false;
    bool resent = false;
};

Streams::Streams(Client& beside)
    : options_(beside.options()), connections_(beside.connections()), multi_(std::make_unique<Multi>()) {
    multi_->handle.reset(curl_multi_init());
    if (!multi_->handle) throw HttpError("cannot create a libcurl multi handle");
    // One request a connection, over HTTP/2 too: a server's cap is per connection, which is why a
    // file goes over several. A stream that ended beside others on one connection would also keep
    // its receive buffer, and its handle then refuses CURLOPT_BUFFERSIZE for the next request.
    if (curl_multi_setopt(multi_->handle.get(), CURLMOPT_PIPELINING, CURLPIPE_NOTHING) != CURLM_OK) {
        throw HttpError("cannot keep libcurl from multiplexing requests over one connection");
    }
}

Streams::~Streams() {
    for (const auto& slot : slots_) {
        if (slot->busy) curl_multi_remove_handle(multi_->handle.get(), slot->curl.get());
    }
}

void Streams::start(const Request& request, Sink& sink, std::size_t tag) {
    const std::string where = check_before_sending(request);
    auto idle = std::find_if(slots_.begin(), slots_.end(), [](const auto& slot) { return !slot->busy; });
    if (idle == slots_.end()) {
        auto slot = std::make_unique<Slot>();
        slot->curl.reset(curl_easy_init());
        if (!slot->curl) throw HttpError(where + ": cannot create a libcurl handle");
        connections_.attach(slot->curl.get(), where);
        slots_.push_back(std::move(slot));
        idle = std::prev(slots_.end());
    }
    Slot& slot = **idle;
    slot.request = request;
    slot.headers = header_list(slot.request, where);
    slot.where = where;
    slot.sink = &sink;
    slot.tag = tag;
    slot.resent = false;
    launch(slot, false);
}

void Streams::launch(Slot& slot, bool fresh) {
    CURL* curl = slot.curl.get();
    curl_easy_reset(curl);
    slot.error[0] = '\0';
    slot.transfer = std::make_unique<Transfer>(curl, *slot.sink, slot.request, options_, slot.where, "");
    set_easy_options(curl, slot.request, options_, slot.headers.get(), *slot.transfer, slot.error,
                     fresh ? Connection::fresh : Connection::reuse, slot.where);
    if (const CURLMcode code = curl_multi_add_handle(multi_->handle.get(), curl); code != CURLM_OK) {
        throw HttpError(slot.where + ": cannot start the transfer: " + curl_multi_strerror(code));
    }
    slot.busy = true;
}

void Streams::stop_all() {
    for (const auto& slot : slots_) {
        if (!slot->busy) continue;
        curl_multi_remove_handle(multi_->handle.get(), slot->curl.get());
        slot->busy = false;
    }
}

std::vector<Streams::Ended> Streams::wait(std::chrono::milliseconds most) {
    CURLM* multi = multi_->handle.get();
    int still_running = 0;
    std::vector<Ended> ended;
    for (int round = 0; round < 2 && ended.empty(); ++round) {
        if (round == 1 && curl_multi_poll(multi, nullptr, 0, static_cast<int>(most.count()), nullptr) != CURLM_OK) {
            throw HttpError("cannot wait for transfers: libcurl's multi interface failed");
        }
        if (const CURLMcode code = curl_multi_perform(multi, &still_running); code != CURLM_OK) {
            throw HttpError(std::string("cannot move transfers on: ") + curl_multi_strerror(code));
        }
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg != CURLMSG_DONE) continue;
            const auto found = std::find_if(slots_.begin(), slots_.end(),
                                            [&](const auto& s) { return s->curl.get() == message->easy_handle; });
            if (found == slots_.end()) continue;
            Slot& slot = **found;
            const CURLcode code = message->data.result;
            curl_multi_remove_handle(multi, slot.curl.get());
            slot.busy = false;
            if (!slot.resent && slot.transfer->worth_resending(code)) {
                slot.resent = true;
                launch(slot, true);
                continue;
            }
            Ended end{slot.tag, 0, nullptr};
            try {
                end.status = slot.transfer->outcome(code, slot.error, options_);
            } catch (...) {
                end.error = std::current_exception();
            }
            ended.push_back(std::move(end));
        }
    }
    return ended;
}

}  // namespace brenvik::net

#include "drs/segmented_download.h"

#include "drs/if_range.h"
#include "drs/segment_plan.h"
#include "drs/segment_sink.h"
#include "net/streams.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>

namespace brenvik::drs {

namespace {

using Clock = std::chrono::steady_clock;

// Complete ranges are recorded at most this often (each time after a flush of the file's data):
// a crash loses at most this much work.
constexpr auto record_interval = std::chrono::milliseconds(500);
// The longest the transfers are left to themselves: waiting ranges are woken at least this often.
constexpr auto longest_wait = std::chrono::milliseconds(200);

bool is_refusal_of_another_connection(long status) { return status == 429 || status == 503; }

class SegmentedDownload {
public:
    SegmentedDownload(net::Transfers& transfers, const std::string& url, const std::string& filename,
                      const Fetch& fetch, const Segmenting& how);
    // The transfers are stopped before the sinks they write to go.
    ~SegmentedDownload() { transfers_.stop_all(); }
    SegmentedDownload(const SegmentedDownload&) = delete;
    SegmentedDownload& operator=(const SegmentedDownload&) = delete;
    PartFile run();

private:
    void take_leftover();
    void plan() { plan_.plan(done_, total_); }
    void launch();
    void ended(const net::Transfers::Ended& end);
    void after_failure(const std::exception_ptr& error, const SegmentSink& sink, bool alongside);
    void start_over(const std::exception_ptr& error);
    [[noreturn]] void fail(const std::exception_ptr& error);
    void completed(ByteRange range);
    void record(bool now);
    void advance_digest();
    const std::string& accept(const std::string& validator);
    void store(std::uint64_t offset, const char* data, std::size_t size);

    std::string url_;
    std::string filename_;
    const Fetch& fetch_;
    const Segmenting& how_;
    std::uint64_t total_;
    SegmentTarget target_;
    std::optional<PartFile> part_;
    RangeSet done_;                       // complete: recorded, or to be at the next record()
    std::vector<ByteRange> unrecorded_;   // complete since the last record()
    SegmentPlan plan_;
    std::map<std::size_t, std::unique_ptr<SegmentSink>> running_;
    std::set<std::size_t> alongside_;  // tags of transfers started while another was running
    std::size_t next_tag_ = 0;
    unsigned limit_;
    bool confirmed_ = false;  // a reply showed that the server gives ranges
    bool started_over_ = false;
    bool accepted_ = false;  // a reply was taken: validator_ is the version the file was begun with
    std::string validator_;
    std::uint64_t hashed_ = 0;  // the digest has every byte before this one
    Clock::time_point recorded_at_ = Clock::now();
    net::Transfers& transfers_;
};

SegmentedDownload::SegmentedDownload(net::Transfers& transfers, const std::string& url, const std::string& filename,
                                     const Fetch& fetch, const Segmenting& how)
    : url_(url),
      filename_(filename),
      fetch_(fetch),
      how_(how),
      total_(fetch.total.value_or(0)),
      plan_(segment_size(total_, how.connections)),
      limit_(std::max(1u, how.connections)),
      transfers_(transfers) {
    target_.target = filename_;
    target_.where = net::redact(url_);
    target_.total = total_;
    target_.read_error_bodies = fetch.read_error_bodies;
    target_.accept = [this](const std::string& validator) -> const std::string& { return accept(validator); };
    target_.store = [this](std::uint64_t offset, const char* data, std::size_t size) { store(offset, data, size); };
}

// A partial file of an earlier attempt or run: its complete ranges are kept, whether it was written
// over several connections or from its first byte on.
void SegmentedDownload::take_leftover() {
    std::optional<PartFile> left = PartFile::leftover(filename_, total_, Resume::in_ranges);
    if (!left) return;
    done_ = left->held();
    validator_ = left->validator();
    part_.emplace(std::move(*left));
    advance_digest();
}

PartFile SegmentedDownload::run() {
    if (total_ == 0) throw NoRanges("'" + filename_ + "' has no bytes to fetch in ranges");
    take_leftover();
    plan();
    while (plan_.more_to_ask() || !running_.empty() || plan_.waiting()) {
        plan_.wake(Clock::now());
        launch();
        for (const net::Transfers::Ended& end : transfers_.wait(plan_.next_wake(Clock::now(), longest_wait))) {
            ended(end);
        }
        record(false);
    }
    record(true);
    advance_digest();
    if (!part_ || done_.covered() != total_ || (fetch_.digest && hashed_ != total_)) {
        throw std::logic_error("segmented download of '" + filename_ + "' ended incomplete");
    }
    return std::move(*part_);
}

// Until a reply shows that the server gives ranges, one request at a time.
void SegmentedDownload::launch() {
    const std::size_t room = confirmed_ ? limit_ : 1;
    while (plan_.more_to_ask() && running_.size() < room) {
        const ByteRange range = plan_.next();
        auto sink = std::make_unique<SegmentSink>(target_, range);
        const std::size_t tag = next_tag_++;
        if (!running_.empty()) alongside_.insert(tag);
        transfers_.start({net::Method::get, url_, sink->request_headers(validator_), {}}, *sink, tag);
        running_.emplace(tag, std::move(sink));
    }
}

void SegmentedDownload::ended(const net::Transfers::Ended& end) {
    const auto found = running_.find(end.tag);
    if (found == running_.end()) return;
    const std::unique_ptr<SegmentSink> sink = std::move(found->second);
    running_.erase(found);
    const bool alongside = alongside_.erase(end.tag) > 0;
    std::exception_ptr error = end.error;
    if (!error) {
        try {
            sink->finish();
        } catch (...) {
            error = std::current_exception();
        }
    }
    // What arrived before a failure is as good as a whole segment; one whose bytes all arrived is
    // complete, however its reply ended.
    completed({sink->range().first, sink->next()});
    if (error && sink->next() < sink->range().end) after_failure(error, *sink, alongside);
}

// `alongside`: the transfer was started while another was running. Its refusal says the server
// takes fewer connections, even when the others ended in the meantime.
void SegmentedDownload::after_failure(const std::exception_ptr& error, const SegmentSink& sink, bool alongside) {
    const ByteRange rest{sink.next(), sink.range().end};
    if (sink.whole_reply() && !confirmed_) {
        // Sent whole against an If-Range: the partial file is of another version; else no ranges.
        if (if_range(validator_) && !started_over_) return start_over(error);
        record(true);
        throw NoRanges("'" + filename_ + "': the server answered a range with the whole file");
    }
    if (sink.whole_reply() || sink.changed()) return start_over(error);
    if (is_refusal_of_another_connection(sink.status()) && alongside) {
        // The server allows fewer connections than asked for: go on with those it took.
        limit_ = static_cast<unsigned>(std::max<std::size_t>(1, running_.size()));
        plan_.hand_back(rest);
        return;
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        if (net::remedy_of(e) == net::Remedy::wait && how_.retry) {
            if (const auto wait = how_.retry(e)) {
                plan_.wait(Clock::now() + *wait, rest);
                return;
            }
        }
    }
    fail(error);
}

// The object changed under the download (a new validator, or the whole of it sent instead of a
// range): what is held belongs to another version, so the file is fetched again from nothing, once.
void SegmentedDownload::start_over(const std::exception_ptr& error) {
    if (started_over_) fail(error);
    started_over_ = true;
    transfers_.stop_all();
    running_.clear();
    alongside_.clear();
    unrecorded_.clear();
    if (fetch_.digest) fetch_.digest->restart();
    if (part_) part_->discard();
    part_.reset();
    done_ = RangeSet{};
    validator_.clear();
    accepted_ = false;
    confirmed_ = false;
    hashed_ = 0;
    plan();
}

void SegmentedDownload::fail(const std::exception_ptr& error) {
    transfers_.stop_all();
    record(true);
    try {
        std::rethrow_exception(error);
    } catch (const net::Failure& e) {
        rethrow_naming_what_is_kept(e, part_ ? &*part_ : nullptr);
    }
}

void SegmentedDownload::completed(ByteRange range) {
    if (range.size() == 0) return;
    done_.add(range);
    unrecorded_.push_back(range);
    advance_digest();
}

// Running segments are recorded as far as they got, so that a crash costs little of a long one.
void SegmentedDownload::record(bool now) {
    if (!part_) return;
    if (!now && Clock::now() - recorded_at_ < record_interval) return;
    for (const auto& [tag, sink] : running_) {
        const ByteRange got{sink->range().first, sink->next()};
        if (got.size() > 0) unrecorded_.push_back(got);
    }
    if (unrecorded_.empty()) return;
    part_->mark_done(unrecorded_);
    unrecorded_.clear();
    recorded_at_ = Clock::now();
}

// Feeds the digest what lies on the disk right after the bytes it has: complete ranges, and what
// a running segment has received so far (the rest of which it is then fed as it arrives).
void SegmentedDownload::advance_digest() {
    if (!fetch_.digest || !part_) return;
    const std::uint64_t from = hashed_;
    for (bool moved = true; moved;) {
        moved = false;
        for (const ByteRange& r : done_.ranges()) {
            if (r.first > hashed_ || r.end <= hashed_) continue;
            hashed_ = r.end;
            moved = true;
        }
        for (const auto& [tag, sink] : running_) {
            if (sink->range().first > hashed_ || sink->next() <= hashed_) continue;
            hashed_ = sink->next();
            moved = true;
        }
    }
    // Read on the digest thread: the transfers go on meanwhile.
    if (hashed_ > from) fetch_.digest->update_from_file(part_->open_to_read(), from, hashed_ - from, part_->path());
}

const std::string& SegmentedDownload::accept(const std::string& validator) {
    confirmed_ = true;
    if (!part_) part_.emplace(filename_, validator);
    if (!part_->segments()) part_->begin_segments(total_);
    part_->reserve(total_);  // a leftover's holes; once only, whatever the replies
    // Only the first reply names the version: one that names none leaves it unknown for the rest.
    if (!accepted_ && validator_.empty()) validator_ = validator;
    accepted_ = true;
    return validator_;
}

void SegmentedDownload::store(std::uint64_t offset, const char* data, std::size_t size) {
    part_->write_at(offset, data, size);
    // Bytes that continue the digested beginning are hashed as they come: no read back.
    if (fetch_.digest && offset == hashed_) {
        fetch_.digest->update(data, size);
        hashed_ += size;
    }
}

}  // namespace

PartFile fetch_segmented(net::Transfers& transfers, const std::string& url, const std::string& filename,
                         const Fetch& fetch, const Segmenting& how) {
    SegmentedDownload download(transfers, url, filename, fetch, how);
    return download.run();
}

PartFile fetch_segmented(net::Client& client, const std::string& url, const std::string& filename,
                         const Fetch& fetch, const Segmenting& how) {
    net::Streams streams(client);
    return fetch_segmented(streams, url, filename, fetch, how);
}

}  // namespace brenvik::drs

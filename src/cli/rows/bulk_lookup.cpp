#include "cli/rows/bulk_lookup.h"
#include "cli/log/event_log.h"

#include "cli/pool/worker_side.h"
#include "cli/rows/attempts.h"
#include "cli/rows/session.h"
#include "drs/object_address.h"
#include "net/http.h"
#include "os/console.h"
#include "os/shared_flags.h"

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <thread>

namespace brenvik::cli {

namespace {

// The two bulk requests; a service may have one and not the other.
enum Bulk : std::size_t { records_in_bulk, urls_in_bulk };
// Flags of the run: raised by the worker that found a bulk request missing (the others then ask
// one by one too), and once standard error was told.
constexpr std::size_t told_flag = 2;
// A signed URL asked for in bulk waits at most for the downloads of this many bytes before it.
constexpr std::uint64_t url_window_bytes = 256ull << 20;

std::unique_ptr<os::SharedFlags> run_flags;  // made before the workers fork, so shared by them

// The bulk requests of one worker process and what they found out, by row. Each request goes to
// one DRS server: the current row's, with the rows after it that the same server holds.
class BulkLookup {
public:
    void batch(const std::vector<RowJob>& jobs, std::uint32_t first, std::uint32_t count);
    void row(std::uint32_t row) { current_ = row; }

    std::optional<drs::BulkAnswer> record(const RowJob& job);
    std::optional<drs::BulkAnswer> url(const RowJob& job, const drs::DrsApi& drs, const drs::DrsObject& object);

private:
    bool is_current(const RowJob& job) const;
    const drs::ObjectAddress* address(std::uint32_t row);
    void ask_records(const drs::ObjectAddress& at);
    void ask_urls(const drs::ObjectAddress& at, const drs::DrsApi& drs, const drs::DrsObject& object);
    struct Later {
        std::string access_id;
        std::uint64_t size;
    };
    std::optional<Later> later_row(std::uint32_t row, const std::string& service);
    bool missing(Bulk kind, const std::string& service) const;
    std::optional<drs::BulkAnswers> ask(Bulk kind, const std::string& service, std::size_t objects,
                                        const std::function<drs::BulkAnswers(drs::BulkApi&, const net::Recoverable&)>& request);
    bool retry(const std::exception& error, std::size_t objects, unsigned& made, bool& logged_in);
    void no_bulk_interface(Bulk kind, const std::string& service, const drs::BulkRefused& refusal);

    const std::vector<RowJob>* jobs_ = nullptr;
    std::uint32_t end_ = 0;
    std::uint32_t current_ = 0;
    std::set<std::uint32_t> records_asked_;  // rows whose record was asked for in bulk (or never will be)
    std::set<std::uint32_t> urls_asked_;     // rows whose download URL was asked for in bulk
    std::map<std::uint32_t, drs::BulkAnswer> records_, urls_;
    std::map<std::uint32_t, std::optional<drs::ObjectAddress>> addresses_;  // absent: a faulty DRS URI
    std::optional<api::User> user_;
    std::map<std::string, drs::BulkApi> apis_;  // by service
    // Got a 200 from (service, kind): a later refusal is no proof of no bulk interface there.
    std::set<std::pair<std::string, Bulk>> answered_;
    std::set<std::pair<std::string, Bulk>> missing_;  // other servers than the configured one found lacking
    std::mt19937_64 random_{std::random_device{}()};
};

BulkLookup& lookup() {
    static BulkLookup one;
    return one;
}

void BulkLookup::batch(const std::vector<RowJob>& jobs, std::uint32_t first, std::uint32_t count) {
    jobs_ = &jobs;
    current_ = first;
    end_ = first + count;
    records_.clear();
    urls_.clear();
    records_asked_.clear();
    urls_asked_.clear();
    addresses_.clear();
}

// A row run again by a worker that replaced a dead one comes as a copy: the same cells count.
bool BulkLookup::is_current(const RowJob& job) const {
    if (!jobs_ || current_ >= end_) return false;
    const RowJob& row = (*jobs_)[current_];
    return row.uuid == job.uuid && row.file_name == job.file_name && row.file_path == job.file_path;
}

// Where the row's record is; null for a row that can't run or whose identifier can't be used: it
// asks on its own and fails as it always has.
const drs::ObjectAddress* BulkLookup::address(std::uint32_t row) {
    auto found = addresses_.find(row);
    if (found == addresses_.end()) {
        const RowJob& job = (*jobs_)[row];
        std::optional<drs::ObjectAddress> at;
        try {
            if (job.error.empty()) at = drs::address_of(job.uuid, job.run->config.endpoints);
        } catch (const std::exception&) {}
        if (at && (at->service.empty() || !drs::usable_in_url_path(at->id))) at.reset();
        found = addresses_.emplace(row, std::move(at)).first;
    }
    return found->second ? &*found->second : nullptr;
}

bool BulkLookup::missing(Bulk kind, const std::string& service) const {
    const RunSettings& run = *(*jobs_)[current_].run;
    if (service == run.config.endpoints.DRS_OBJECT_ENDPOINT) return run_flags && run_flags->raised(kind);
    return missing_.count({service, kind}) > 0;
}

std::optional<drs::BulkAnswer> BulkLookup::record(const RowJob& job) {
    if (!is_current(job)) return std::nullopt;
    const drs::ObjectAddress* at = address(current_);
    if (!at) return std::nullopt;
    if (!records_asked_.count(current_) && !missing(records_in_bulk, at->service)) ask_records(*at);
    const auto found = records_.find(current_);
    if (found == records_.end()) return std::nullopt;
    drs::BulkAnswer answer = std::move(found->second);
    records_.erase(found);
    return answer;
}

std::optional<drs::BulkAnswer> BulkLookup::url(const RowJob& job, const drs::DrsApi& drs,
                                               const drs::DrsObject& object) {
    if (!is_current(job)) return std::nullopt;
    const drs::ObjectAddress* at = address(current_);
    if (!at) return std::nullopt;
    if (!urls_asked_.count(current_) && !missing(urls_in_bulk, at->service)) ask_urls(*at, drs, object);
    const auto found = urls_.find(current_);
    if (found == urls_.end()) return std::nullopt;
    drs::BulkAnswer answer = std::move(found->second);
    urls_.erase(found);
    return answer;
}

// The records of the current row and the next ones of its server not asked for yet, up to
// bulk-size objects.
void BulkLookup::ask_records(const drs::ObjectAddress& at) {
    const RunSettings& run = *(*jobs_)[current_].run;
    std::vector<std::string> ids;
    std::vector<std::uint32_t> rows;
    std::set<std::string> asked;
    for (std::uint32_t row = current_; row < end_; ++row) {
        if (records_asked_.count(row)) continue;
        const drs::ObjectAddress* other = address(row);
        if (!other) records_asked_.insert(row);
        if (!other || other->service != at.service) continue;
        const bool again = asked.count(other->id) > 0;  // the same object again rides along
        if (!again && ids.size() == run.config.bulk_size) break;
        records_asked_.insert(row);
        rows.push_back(row);
        if (!again) {
            ids.push_back(other->id);
            asked.insert(other->id);
        }
    }
    const auto answers = ask(records_in_bulk, at.service, ids.size(),
                             [&](drs::BulkApi& api, const net::Recoverable& r) { return api.records(ids, r); });
    if (!answers) return;
    for (const std::uint32_t row : rows) {
        const auto answer = answers->find(address(row)->id);
        if (answer != answers->end() && answer->second.kind != drs::BulkAnswer::Kind::pending) {
            records_[row] = answer->second;
        }
    }
}

// A later row's record from the bulk reply: its https access id and size; absent when it has no
// access id that can be asked for (the row then finds out on its own) or is on another server.
std::optional<BulkLookup::Later> BulkLookup::later_row(std::uint32_t row, const std::string& service) {
    const auto found = records_.find(row);
    if (found == records_.end() || found->second.kind != drs::BulkAnswer::Kind::found) return std::nullopt;
    const drs::ObjectAddress* at = address(row);
    if (!at || at->service != service) return std::nullopt;
    const RowJob& job = (*jobs_)[row];
    try {
        const config::Endpoints& endpoints = job.run->config.endpoints;
        const drs::DrsObject object(found->second.value, endpoints.drs_profile);
        const drs::DrsApi drs(*user_, job.uuid, endpoints, net::process_client(job.run->config.http));
        return Later{drs.https_access_id(object), object.size};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The download URLs of the current row and the next ones whose records came in bulk from the same
// server, up to bulk-size objects and url_window_bytes of records' sizes.
void BulkLookup::ask_urls(const drs::ObjectAddress& at, const drs::DrsApi& drs, const drs::DrsObject& object) {
    const RunSettings& run = *(*jobs_)[current_].run;
    std::string access_id;
    try {
        access_id = drs.https_access_id(object);
    } catch (const std::exception&) {
        return;  // the row's own request fails it as it always has (or needs none: an inline URL)
    }
    std::vector<drs::AccessAsk> asks{{at.id, access_id}};
    std::map<std::string, std::string> asked{{at.id, access_id}};
    std::vector<std::uint32_t> rows{current_};
    std::uint64_t bytes = object.size;
    for (std::uint32_t row = current_ + 1; row < end_ && asks.size() < run.config.bulk_size && bytes < url_window_bytes;
         ++row) {
        if (urls_asked_.count(row)) continue;
        const std::optional<Later> later = later_row(row, at.service);
        if (!later) continue;
        const std::string& id = address(row)->id;
        if (const auto same = asked.find(id); same != asked.end()) {
            if (same->second == later->access_id) rows.push_back(row);  // the same object again
            continue;
        }
        asks.push_back({id, later->access_id});
        asked.emplace(id, later->access_id);
        rows.push_back(row);
        bytes += later->size;
    }
    urls_asked_.insert(rows.begin(), rows.end());
    const auto answers = ask(urls_in_bulk, at.service, asks.size(),
                             [&](drs::BulkApi& api, const net::Recoverable& r) { return api.urls(asks, r); });
    if (!answers) return;
    for (const std::uint32_t row : rows) {
        const drs::BulkAnswer& answer = answers->at(address(row)->id);
        if (answer.kind != drs::BulkAnswer::Kind::pending) urls_[row] = answer;
    }
}

// One bulk request to `service` under the row rules. Absent when its rows are to ask on their own.
std::optional<drs::BulkAnswers> BulkLookup::ask(
    Bulk kind, const std::string& service, std::size_t objects,
    const std::function<drs::BulkAnswers(drs::BulkApi&, const net::Recoverable&)>& request) {
    const RunSettings& run = *(*jobs_)[current_].run;
    const config::Endpoints& endpoints = run.config.endpoints;
    if (!user_) user_.emplace(run.user);
    user_->brenvik_token = with_current_token(run.user).brenvik_token;  // a login since may have renewed it
    if (!user_->brenvik_token && drs::token_may_go_to(service, endpoints)) return std::nullopt;
    auto api = apis_.find(service);
    if (api == apis_.end()) {
        api = apis_.try_emplace(service, *user_, endpoints, service, net::process_client(run.config.http),
                                run.config.bulk_size).first;
    }
    unsigned made = 1;
    bool logged_in = false;
    for (;;) {
        try {
            drs::BulkAnswers answers = request(api->second, {made <= run.retries, run.retries > 0 && !logged_in});
            answered_.insert({service, kind});
            return answers;
        } catch (const drs::BulkRefused& refusal) {
            if (!answered_.count({service, kind}) && drs::means_no_bulk_interface(refusal.status())) {
                no_bulk_interface(kind, service, refusal);
            }
            return std::nullopt;
        } catch (const std::exception& error) {
            if (!retry(error, objects, made, logged_in)) return std::nullopt;
        }
    }
}

// After a bulk request failed: a new login once, or a wait while the run's retries last, with a line
// on standard error as a row's retry has.
bool BulkLookup::retry(const std::exception& error, std::size_t objects, unsigned& made, bool& logged_in) {
    const RunSettings& run = *(*jobs_)[current_].run;
    const std::string label = "bulk request for " + std::to_string(objects) + " DRS objects: " + error.what();
    const net::Remedy remedy = net::remedy_of(error);
    if (remedy == net::Remedy::login && run.retries > 0 && !logged_in) {
        logged_in = true;
        os::console::err(os::console::one_line(label + "; logging in again"));
        const bool accepted = log_in_again(*user_, run.config);
        if (log::wanted()) {
            log::note(log::Event("login").add("of", "bulk").add("cause", error.what()).add("accepted", accepted),
                      log::Of::run);
        }
        return accepted;
    }
    logged_in = false;
    if (remedy != net::Remedy::wait || made > run.retries) return false;
    const auto* failure = dynamic_cast<const net::Failure*>(&error);
    const auto wait =
        net::retry_delay(run.config.backoff, made, failure ? failure->retry_after() : std::nullopt, random_);
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(wait.count()) / 1000.0);
    if (log::wanted()) {
        log::note(log::Event("retry").add("of", "bulk").add("objects", objects).add("cause", error.what())
                      .add("wait", static_cast<double>(wait.count()) / 1000.0).add("attempt", made + 1)
                      .add("retries", run.retries),
                  log::Of::run);
    }
    os::console::err(os::console::one_line(label + "; retry " + std::to_string(made) + " of " +
                                           std::to_string(run.retries) + " in " + seconds + " s"));
    ++made;
    std::this_thread::sleep_for(wait);
    return true;
}

// For the configured service once for the run, whichever worker and request finds it first; for
// another server once in this worker.
void BulkLookup::no_bulk_interface(Bulk kind, const std::string& service, const drs::BulkRefused& refusal) {
    const std::string line = std::string("the DRS service has no bulk interface (") + refusal.what() +
                             "); asking for each object on its own";
    if (service != (*jobs_)[current_].run->config.endpoints.DRS_OBJECT_ENDPOINT) {
        if (missing_.insert({service, kind}).second) os::console::err(os::console::one_line(line));
        return;
    }
    if (run_flags) run_flags->raise(kind);
    if (!run_flags || run_flags->raise(told_flag)) os::console::err(os::console::one_line(line));
}

void on_batch(const std::vector<RowJob>& jobs, std::uint32_t first, std::uint32_t count) {
    lookup().batch(jobs, first, count);
}

void on_row(std::uint32_t row) { lookup().row(row); }

}  // namespace

void prepare_bulk_requests(const RunSettings& run) {
    if (run.config.bulk_size == 0) return;
    run_flags = std::make_unique<os::SharedFlags>();
    set_row_hooks({on_batch, on_row});
}

std::optional<drs::BulkAnswer> bulk_record(const RowJob& job) { return lookup().record(job); }

std::optional<drs::BulkAnswer> bulk_download_url(const RowJob& job, const drs::DrsApi& drs,
                                                 const drs::DrsObject& record) {
    return lookup().url(job, drs, record);
}

}  // namespace brenvik::cli

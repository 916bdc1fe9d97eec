#include "cli/rows/process_row_drs.h"

#include "cli/manifest/row_job.h"
#include "cli/rows/attempts.h"
#include "cli/rows/bulk_lookup.h"
#include "cli/rows/checksum_verdict.h"
#include "cli/rows/row_steps.h"
#include "cli/rows/session.h"
#include "drs/drs_api.h"
#include "net/http.h"
#include "util/digest_threads.h"
#include "util/report.h"

#include <map>
#include <optional>

namespace brenvik::cli {

namespace {

// One DRS row from its first attempt to its outcome: what the attempts have found out and may
// reuse (the record, the download URL), and the steps of an attempt.
class DrsRow {
public:
    explicit DrsRow(const RowJob& job)
        : job_(job),
          run_(*job.run),
          row_(prepare_row_file(run_.output_directory, job.file_path, job.file_name)),
          user_(with_current_token(run_.user)),
          drs_(user_, job.uuid, run_.config.endpoints, net::process_client(run_.config.http)),
          recovery_(job) {}

    RowOutcome run();

private:
    std::optional<RowOutcome> attempt();
    void read_record(const net::Recoverable& recoverable);
    drs::DrsObject object_record(const net::Recoverable& recoverable);
    std::string download_url(const net::Recoverable& recoverable);
    bool stale_bulk_url(const std::exception& error);
    std::optional<RowOutcome> found_complete();
    drs::PartFile fetch(util::DigestFeed* digests);
    std::optional<std::string> disagreement(util::DigestThreads& digests) const;
    bool fetch_again_whole(drs::PartFile& part);
    RowOutcome commit(drs::PartFile& part, const std::string& received, const std::optional<std::string>& mismatch);

    const RowJob& job_;
    const RunSettings& run_;
    const RowFile row_;
    api::User user_;
    drs::DrsApi drs_;
    RowRecovery recovery_;
    std::optional<drs::DrsObject> record_;
    std::vector<drs::RecordChecksum> record_checksums_;  // checked with --checksum when the run asks for them
    std::optional<std::string> url_;
    bool url_from_bulk_ = false;  // url_ came from a bulk reply and has not been refused yet
    bool refetched_whole_ = false;
    bool looked_at_target_ = false;  // --skip_existing: the target is compared with the record once
};

// Attempts until one hands back the outcome; after each failure, the cure it calls for.
RowOutcome DrsRow::run() {
    for (;;) {
        try {
            if (std::optional<RowOutcome> outcome = attempt()) return std::move(*outcome);
        } catch (const std::exception& e) {
            if (stale_bulk_url(e)) continue;
            const RowRecovery::Next next = recovery_.after(e, user_);
            if (next == RowRecovery::Next::give_up) throw;
            if (next == RowRecovery::Next::again_with_new_url) url_.reset();
        }
    }
}

// The record, a complete file already there, the download URL, the body with its digest, the
// file put in place. Nothing when resumed bytes are to be fetched whole again.
std::optional<RowOutcome> DrsRow::attempt() {
    const net::Recoverable recoverable = recovery_.recoverable();
    if (!record_) read_record(recoverable);
    if (std::optional<RowOutcome> skipped = found_complete()) return skipped;
    if (!url_) url_ = download_url(recoverable);
    // The digests are taken from the bytes as they stream to disk, each on a thread beside the
    // download: the same digests as reading the file back, without the second read.
    std::optional<util::DigestThreads> digests;
    if (run_.checksum_check) digests.emplace(digest_algorithms(record_checksums_));
    drs::PartFile part = fetch(digests ? &*digests : nullptr);
    const std::string received = digests ? digests->hex("md5") : std::string();
    // The digests are known before the rename: bytes that arrived wrong never replace a file that
    // may be the right one.
    const std::optional<std::string> mismatch = digests ? disagreement(*digests) : std::nullopt;
    if (mismatch && fetch_again_whole(part)) return std::nullopt;
    return commit(part, received, mismatch);
}

// The record, and the checksums of it that the row is to be checked against: a checksum that
// can't be one fails the row before anything is fetched.
void DrsRow::read_record(const net::Recoverable& recoverable) {
    drs::DrsObject record = object_record(recoverable);
    if (run_.record_checksums()) record_checksums_ = drs::record_checksums(record);
    record_ = std::move(record);
}

std::optional<std::string> DrsRow::disagreement(util::DigestThreads& digests) const {
    std::map<std::string, std::string> received;
    for (const std::string& algorithm : digest_algorithms(record_checksums_))
        received[algorithm] = digests.hex(algorithm);
    return checksum_disagreement(job_.checksum, record_checksums_, received);
}

// What the worker's bulk request said of the record (drs/bulk-size), taken as the row's own
// reply would be; else the row's own request. A bulk answer is used once: a retry asks alone.
drs::DrsObject DrsRow::object_record(const net::Recoverable& recoverable) {
    if (std::optional<drs::BulkAnswer> bulk = bulk_record(job_)) return drs_.take_object_record(*bulk, recoverable);
    return drs_.get_object_record(recoverable);
}

// Likewise the download URL: a fresh one for an expired URL is asked for by the row alone.
std::string DrsRow::download_url(const net::Recoverable& recoverable) {
    if (std::optional<drs::BulkAnswer> bulk = bulk_download_url(job_, drs_, *record_)) {
        url_from_bulk_ = true;
        return drs_.take_download_url(*bulk, recoverable);
    }
    return drs_.get_download_url(*record_, recoverable);
}

// A URL from a bulk reply was asked for before the rows ahead of it were fetched, and may have
// expired meanwhile: refused for a reason a new URL cures, it gives way once to the row's own, as
// the row would have asked without bulk requests; no retry is counted.
bool DrsRow::stale_bulk_url(const std::exception& error) {
    if (!url_from_bulk_ || net::remedy_of(error) != net::Remedy::new_url) return false;
    url_from_bulk_ = false;
    url_.reset();
    return true;
}

// With --skip_existing, a target already complete (the record's size, with --checksum its MD5 and
// the record's checksums the run checks) is reported, not fetched.
std::optional<RowOutcome> DrsRow::found_complete() {
    if (!run_.checks.skip_existing || looked_at_target_) return std::nullopt;
    looked_at_target_ = true;
    const auto found =
        complete_file(row_.local_path, record_->size, run_.checksum_check, job_.checksum, record_checksums_);
    if (!found) return std::nullopt;
    // complete_file() has judged the checksums already.
    return report_checked_row(job_, {RowStatus::skipped, found->bytes, found->md5}, std::nullopt,
                              util::checksum_result::drs_mismatch);
}

// Over several connections for a large file when --connections asks for them, else over one.
drs::PartFile DrsRow::fetch(util::DigestFeed* digests) {
    const std::uint64_t size = record_->size;
    const drs::Fetch fetch{digests, run_.checks.verify_size ? std::optional<std::uint64_t>(size) : std::nullopt, size,
                           run_.retries > 0};
    if (run_.connections > 1 && size >= run_.config.segment_min_size) {
        return drs_.fetch_drs_file_in_segments(*url_, row_.local_path, fetch, run_.connections,
                                               recovery_.segment_retry());
    }
    return drs_.fetch_drs_file(*url_, row_.local_path, fetch);
}

// Resumed bytes may hold a bad beginning: once per row, a mismatch of a resumed file has it
// fetched whole in one go, which tells whether the manifest's MD5 is what is wrong.
bool DrsRow::fetch_again_whole(drs::PartFile& part) {
    if (refetched_whole_) return false;
    refetched_whole_ = true;
    if (!part.resumed()) return false;
    part.discard();
    return true;
}

// The file put in place (for a mismatch, only where no file was), then the report; a mismatch's
// error says what was kept where.
RowOutcome DrsRow::commit(drs::PartFile& part, const std::string& received,
                          const std::optional<std::string>& mismatch) {
    std::string kept;
    if (!part.commit(mismatch ? drs::Existing::keep : drs::Existing::replace)) {
        kept = "; '" + row_.local_path + "' was left as it was";
        if (part.size() > 0) kept += ", what arrived is in '" + part.path() + "'";
    }
    return report_checked_row(job_, {RowStatus::fetched, part.size(), received}, mismatch,
                              util::checksum_result::drs_mismatch, kept);
}

}  // namespace

RowOutcome run_drs_job(const RowJob& job) { return DrsRow(job).run(); }

void process_row_drs(api::User user, const std::string& uuid, const std::string& file_name,
                     const std::string& file_path, const std::string& checksum, const std::string& output_directory,
                     bool checksum_check) {
    (void)run_drs_job(
        seven_value_job(std::move(user), uuid, file_name, file_path, checksum, output_directory, checksum_check));
}

}  // namespace brenvik::cli

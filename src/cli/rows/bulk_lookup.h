#pragma once

#include "cli/manifest/row_job.h"
#include "drs/bulk_api.h"
#include "drs/drs_api.h"
#include "drs/drs_object.h"

#include <optional>

namespace brenvik::cli {

// Bulk DRS requests for a run with drs/bulk-size above 0, made in each worker process: the records
// of the batch's rows from the row being run on, up to bulk-size objects, when the first of them is
// needed; their download URLs likewise when the first is needed, for at most bulk-size rows and
// 256 MiB of their records' sizes, so that no signed URL waits long for its download. A bulk
// request refused for a time (a transient status, a refused token) is asked again under the row
// rules (the run's retries and backoff, Retry-After, one new login); any other failure leaves its
// rows to ask on their own. A service that refuses the first bulk request with 400, 404, 405 or
// 501 has no bulk interface: standard error says so once for the whole run, and no worker asks in
// bulk again.

// In the main process, before the pool starts its workers: sets the workers' hooks for a DRS run
// whose drs/bulk-size is above 0; nothing otherwise.
void prepare_bulk_requests(const RunSettings& run);

// What this worker's bulk request said of the record of `job`, the row being run, taken once; it
// asks for the next rows' records if they were not asked for yet. Absent: the row asks on its own.
std::optional<drs::BulkAnswer> bulk_record(const RowJob& job);

// The same for the download URL of `job`, whose record is `record` (`drs` the row's client).
std::optional<drs::BulkAnswer> bulk_download_url(const RowJob& job, const drs::DrsApi& drs,
                                                 const drs::DrsObject& record);

}  // namespace brenvik::cli

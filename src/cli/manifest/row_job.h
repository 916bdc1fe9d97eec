#pragma once

#include "api/user.h"
#include "config/config.h"

#include <memory>
#include <string>

namespace brenvik::cli {

// Checks a row may make beyond the MD5, each off unless the command line asks for it.
struct RowChecks {
    bool verify_size = false;    // the body must have exactly the DRS record's size
    bool skip_existing = false;  // a target known to be complete is reported, not fetched
};

// What every row of a run has in common, held once for all of them.
struct RunSettings {
    api::User user;
    std::string output_directory;
    bool checksum_check = false;
    RowChecks checks;
    config::Config config;
    unsigned retries = 0;  // --retries, else http/retries
    unsigned connections = 1;  // --connections, else http/connections

    // With --checksum under drs/profile ga4gh, a DRS row is also checked against its record's md5 and
    // sha-256 checksums (a row with an empty MD5 cell against those alone). The portal's records are
    // never read for them.
    bool record_checksums() const {
        return checksum_check && config.endpoints.drs_profile == config::DrsProfile::ga4gh;
    }
};

// One row: its four cells, and the settings it shares with the other rows of the run.
struct RowJob {
    std::string uuid;
    std::string file_name;
    std::string file_path;
    std::string checksum;
    std::shared_ptr<const RunSettings> run;
    std::string error;  // not empty: the row can't be run and fails with this at once
    unsigned spent = 0;  // attempts made by workers that died under the row
};

struct RowOutcome;  // cli/results/row_outcome.h

// Runs one row's job inside a worker process, with the row worker of its download type, and hands
// back how the row ended (a checksum mismatch included). Any other failure it throws; the message
// is shown as "<file name> (<identifier>): <message>", so it need not repeat them. The row worker
// makes its own copy of the user record.
using JobWorker = RowOutcome (*)(const RowJob& job);

}  // namespace brenvik::cli

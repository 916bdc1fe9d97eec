#pragma once

#include "api/user.h"

#include <memory>
#include <string>

namespace brenvik::cli {

// What every row of a run has in common, held once for all of them.
struct RunSettings {
    api::User user;
    std::string output_directory;
    bool checksum_check = false;
};

// One row: its four cells, and the settings it shares with the other rows of the run.
struct RowJob {
    std::string uuid;
    std::string file_name;
    std::string file_path;
    std::string checksum;
    std::shared_ptr<const RunSettings> run;
    std::string error;  // not empty: the row can't be run and fails with this at once
};

// A row worker runs one row inside a worker process. It fails by throwing; the message is shown
// as "<file name> (<identifier>): <message>", so it need not repeat them. The user record is the
// row's own copy.
using RowWorker = void (*)(api::User user, const std::string& uuid, const std::string& file_name,
                           const std::string& file_path, const std::string& checksum,
                           const std::string& output_directory, bool checksum_check);

}  // namespace brenvik::cli

#pragma once

#include "api/user.h"

#include <string>

namespace brenvik::cli {

// The seven values a row worker receives, in their order.
struct RowJob {
    api::User user;
    std::string uuid;
    std::string file_name;
    std::string file_path;
    std::string checksum;
    std::string output_directory;
    bool checksum_check = false;
};

// A row worker runs one row inside a worker process. It fails by throwing; the message is shown
// as "<file name> (<identifier>): <message>", so it need not repeat them. The user record is the
// row's own copy.
using RowWorker = void (*)(api::User user, const std::string& uuid, const std::string& file_name,
                           const std::string& file_path, const std::string& checksum,
                           const std::string& output_directory, bool checksum_check);

}  // namespace brenvik::cli

#include "util/report.h"

#include "os/console.h"

namespace brenvik::util {

void print_download_details(const std::string& file_name, const std::string& uuid, const std::string& checksum_check) {
    const std::string rule(58, '=');
    // One message, so reports of rows running side by side never interleave.
    os::console::out(rule + "\nFile Name: " + os::console::one_line(file_name) + "\nUUID: " +
                     os::console::one_line(uuid) + "\nChecksum Validation: " + checksum_check + "\n" + rule);
}

}  // namespace brenvik::util

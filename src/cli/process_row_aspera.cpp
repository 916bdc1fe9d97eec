/*
 * Runs one manifest row through Aspera. It checks the file name, opens an AsperaApi session for
 * the user and creates the row directory for file_path under output_directory. It then downloads
 * into that directory and, when asked, compares the MD5 of <directory>/<file_name> exactly with
 * the expected checksum. The row's report is printed before a mismatch is thrown, and every
 * earlier failure ends the row with a RowError before any later step runs.
 */
#include "cli/process_row_aspera.h"

#include "aspera/aspera_api.h"
#include "cli/process_row_drs.h"
#include "cli/row_job.h"
#include "util/checksum.h"
#include "util/report.h"
#include "util/row_directory.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <type_traits>

namespace brenvik::cli {

namespace {

// The checksum reads <row directory>/<file_name>: a name that climbs out would check some other file.
void check_file_name(const std::string& file_name) {
    const auto refuse = [&](const char* why) {
        throw RowError("the file name '" + file_name + "' " + why);
    };
    if (file_name.empty()) throw RowError("the file name is empty");
    if (file_name.find('\0') != std::string::npos) throw RowError("the file name holds a NUL character");
    if (file_name.front() == '/') refuse("is absolute");
    std::size_t start = 0;
    for (;;) {
        // Each pass takes the component from start to the next '/' or to the end; for
        // "sub/../../a.txt" the parts are "sub" then "..", which is refused.
        const std::size_t end = std::min(file_name.find('/', start), file_name.size());
        const std::string_view part(file_name.data() + start, end - start);
        if (part == "..") refuse("has a \"..\" component: it would leave the output directory");
        if (end == file_name.size()) {
            // Only the last component can be empty or ".": "sub/" ends in an empty part and "."
            // names the directory itself, so neither leaves a file name to check.
            if (part.empty() || part == ".") refuse("names a directory, not a file");
            return;
        }
        start = end + 1;
    }
}

}  // namespace

// Keeps the signature interchangeable with the other row workers, so it can be dispatched as a
// RowWorker.
static_assert(std::is_same_v<decltype(&process_row_aspera), RowWorker>);

void process_row_aspera(api::User user, const std::string& uuid, const std::string& file_name,
                        const std::string& file_path, const std::string& checksum,
                        const std::string& output_directory, bool checksum_check) {
    // The name is checked before the session or the directory exist, so a refused name creates
    // nothing on disk.
    check_file_name(file_name);
    aspera::AsperaApi aspera(user);
    const std::optional<std::string> directory = util::create_path_directory(output_directory, file_path);
    if (!directory) {
        throw RowError("cannot create the row directory for '" + file_path + "' in '" + output_directory + "'");
    }
    const std::string local_path = *directory + "/" + file_name;

    // A failed run or a refused system ends the row here: a file left by an earlier run must
    // never be checked and reported as if it had just arrived.
    const aspera::TransferOutcome outcome = aspera.download_using_aspera(file_path, *directory);
    if (!outcome.transferred) throw RowError(outcome.failure);

    std::string received;
    // Without checksum_check, received stays empty and matches is never used to pick the result or
    // to throw.
    if (checksum_check) received = util::generate_file_checksum(local_path, "md5");
    const bool matches = received == checksum;
    const char* result = !checksum_check ? util::checksum_result::not_performed
                         : matches       ? util::checksum_result::successful
                                         : util::checksum_result::aspera_mismatch;
    util::print_download_details(file_name, uuid, result);
    // The throw comes after print_download_details, so a mismatched row is still reported.
    if (checksum_check && !matches) {
        throw RowError("checksum mismatch: expected " + checksum + ", got " + received);
    }
}

}  // namespace brenvik::cli

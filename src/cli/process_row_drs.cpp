#include "cli/process_row_drs.h"

#include "cli/row_job.h"
#include "drs/drs_api.h"
#include "util/digest.h"
#include "util/report.h"
#include "util/row_directory.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <type_traits>

namespace brenvik::cli {

namespace {

// Keeps the file inside its row directory: the name is joined to it as text.
void check_file_name(const std::string& file_name) {
    const auto refuse = [&](const char* why) {
        throw RowError("the file name '" + file_name + "' " + why);
    };
    if (file_name.empty()) throw RowError("the file name is empty");
    if (file_name.find('\0') != std::string::npos) throw RowError("the file name holds a NUL character");
    if (file_name.front() == '/') refuse("is absolute");
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = std::min(file_name.find('/', start), file_name.size());
        const std::string_view part(file_name.data() + start, end - start);
        if (part == "..") refuse("has a \"..\" component: it would leave the output directory");
        if (end == file_name.size()) {
            if (part.empty() || part == ".") refuse("names a directory, not a file");
            return;
        }
        start = end + 1;
    }
}

}  // namespace

static_assert(std::is_same_v<decltype(&process_row_drs), RowWorker>);

void process_row_drs(api::User user, const std::string& uuid, const std::string& file_name,
                     const std::string& file_path, const std::string& checksum,
                     const std::string& output_directory, bool checksum_check) {
    check_file_name(file_name);
    drs::DrsApi drs(user, uuid);
    const std::optional<std::string> directory = util::create_path_directory(output_directory, file_path);
    if (!directory) {
        throw RowError("cannot create the row directory for '" + file_path + "' in '" + output_directory + "'");
    }
    const std::string local_path = *directory + "/" + file_name;

    // The MD5 is taken from the bytes as they stream to disk: the same digest as reading the file
    // back, without the second read.
    std::optional<util::Digest> md5;
    if (checksum_check) md5.emplace("md5");
    drs.download_file_using_drs(local_path, md5 ? &*md5 : nullptr);

    const std::string received = md5 ? md5->hex() : std::string();
    const bool matches = received == checksum;
    const char* result = !checksum_check ? util::checksum_result::not_performed
                         : matches       ? util::checksum_result::successful
                                         : util::checksum_result::drs_mismatch;
    util::print_download_details(file_name, uuid, result);
    if (checksum_check && !matches) {
        throw RowError("checksum mismatch: expected " + checksum + ", got " + received);
    }
}

}  // namespace brenvik::cli

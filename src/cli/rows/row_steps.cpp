/*
 * Provides the row steps both workers share, in the order they use them. prepare_row_file checks
 * the file name and makes the row directory before anything is requested; complete_file decides
 * whether a file already on disk counts as finished; and report_row or report_checked_row prints
 * the report and turns a checksum mismatch into the row's outcome. report_row judges the MD5
 * itself, while report_checked_row takes a verdict already made. seven_value_job builds a job with
 * a run of its own from the configuration on disk.
 */
#include "cli/rows/row_steps.h"

#include "cli/rows/checksum_verdict.h"
#include "os/fd.h"
#include "util/checksum.h"
#include "util/report.h"
#include "util/row_directory.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace brenvik::cli {

namespace {

// The name is joined to the row directory as text, so a name that climbs out would write, or check,
// some other file.
void check_file_name(const std::string& file_name) {
    // refuse always throws, so each check after one of its calls runs only when that check passed.
    const auto refuse = [&](const char* why) { throw RowError("the file name '" + file_name + "' " + why); };
    // Tested before front(), which must not be called on an empty string.
    if (file_name.empty()) throw RowError("the file name is empty");
    if (file_name.find('\0') != std::string::npos) throw RowError("the file name holds a NUL character");
    if (file_name.front() == '/') refuse("is absolute");
    std::size_t start = 0;
    for (;;) {
        // Walks the components between slashes. For "sub/" the first part is "sub", then find
        // gives npos, end becomes 4, the last part is empty, and the name is refused as a
        // directory. Empty or "." parts in the middle, as in "a//b" or "a/./b", are let through.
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

// Only a regular file of the running user's with no other name can be a finished download: a
// link's other name, or another user, could change it after it was found complete.
bool ours_alone(const struct stat& info) {
    // st_nlink of 1 rules out a hard link, and the uid check rules out another user's file.
    return S_ISREG(info.st_mode) && info.st_uid == ::geteuid() && info.st_nlink == 1;
}

}  // namespace

RowFile prepare_row_file(const std::string& output_directory, const std::string& file_path,
                         const std::string& file_name) {
    check_file_name(file_name);
    // Runs only after check_file_name has passed, so a refused name leaves nothing created.
    const std::optional<std::string> directory = util::create_path_directory(output_directory, file_path);
    if (!directory) {
        throw RowError("cannot create the row directory for '" + file_path + "' in '" + output_directory + "'");
    }
    // Joined as plain text; a file_path starting with '/' gives a double slash (see the test).
    return RowFile{*directory, *directory + "/" + file_name};
}

std::optional<std::uint64_t> size_on_disk(const std::string& path) {
    struct stat info {};
    // lstat reports a symbolic link as itself, so a link or a directory gives nothing.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(info.st_size);
}

std::optional<CompleteFile> complete_file(const std::string& path, std::optional<std::uint64_t> size,
                                          bool checksum_check, const std::string& expected,
                                          const std::vector<drs::RecordChecksum>& record) {
    // Without --checksum the file is only stat-ed, never opened or read.
    if (!checksum_check) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0 || !ours_alone(info)) return std::nullopt;
        const auto found = static_cast<std::uint64_t>(info.st_size);
        if (size && found != *size) return std::nullopt;
        return CompleteFile{found, {}};
    }
    // Read through the file itself: a link put there after the look must not be followed.
    const os::Fd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) {
        // A missing file, a symbolic link or a non-directory in the path counts as not complete.
        // Any other open failure is an error.
        if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return std::nullopt;
        throw util::ChecksumError("cannot open '" + path + "' for the checksum: " +
                                  std::generic_category().message(errno));
    }
    struct stat info {};
    // fstat on the open descriptor checks the very file that will be read.
    if (::fstat(file.get(), &info) != 0 || !ours_alone(info)) return std::nullopt;
    const auto bytes = static_cast<std::uint64_t>(info.st_size);
    // The size is checked before any byte is read, so a file of the wrong size is never hashed.
    if (size && bytes != *size) return std::nullopt;
    if (!record.empty()) {
        std::map<std::string, std::string> found =
            util::generate_checksums_of(file.get(), path, digest_algorithms(record));
        if (checksum_disagreement(expected, record, found)) return std::nullopt;
        return CompleteFile{bytes, std::move(found["md5"])};
    }
    std::string md5 = util::generate_checksum_of(file.get(), path, "md5");
    // Exact comparison, so "ABC" and "abc" differ.
    if (md5 != expected) return std::nullopt;
    return CompleteFile{bytes, std::move(md5)};
}

bool checksum_mismatch(const RowJob& job, const std::string& received) {
    // Without --checksum there is never a mismatch, whatever the values.
    return job.run->checksum_check && received != job.checksum;
}

RowOutcome report_row(const RowJob& job, RowOutcome file, const char* mismatch_text, const std::string& mismatch_note) {
    const std::optional<std::string> disagreement =
        checksum_mismatch(job, file.md5)
            ? std::optional<std::string>("checksum mismatch: expected " + job.checksum + ", got " + file.md5)
            : std::nullopt;
    return report_checked_row(job, std::move(file), disagreement, mismatch_text, mismatch_note);
}

RowOutcome report_checked_row(const RowJob& job, RowOutcome file, const std::optional<std::string>& disagreement,
                              const char* mismatch_text, const std::string& mismatch_note) {
    // A disagreement handed in without --checksum is ignored.
    const bool mismatch = job.run->checksum_check && disagreement;
    util::print_download_details(job.file_name, job.uuid,
                                 !job.run->checksum_check ? util::checksum_result::not_performed
                                 : mismatch               ? mismatch_text
                                                          : util::checksum_result::successful);
    if (mismatch) {
        file.status = RowStatus::mismatch;
        // The note is appended as it is, so it should begin with its own separator, such as "; ".
        file.error = *disagreement + mismatch_note;
    }
    return file;
}

RowJob seven_value_job(api::User user, const std::string& uuid, const std::string& file_name,
                       const std::string& file_path, const std::string& checksum, const std::string& output_directory,
                       bool checksum_check) {
    // Reads the configuration from disk on every call; retries and connections are copied out
    // before config is moved into the run.
    config::Config config = config::load(config::find_data_directory());
    const unsigned retries = config.retries;
    const unsigned connections = config.connections;
    auto run = std::make_shared<const RunSettings>(
        RunSettings{std::move(user), output_directory, checksum_check, {}, std::move(config), retries, connections});
    return RowJob{uuid, file_name, file_path, checksum, std::move(run), {}};
}

}  // namespace brenvik::cli

/*
 * Writes the run's results as TSV. The header goes out when the file is opened, then each row's
 * line is written as the row ends. Each line goes to the descriptor through a single put call, and
 * a failed write is thrown with the path and the strerror text.
 */
#include "cli/record/results_file.h"

#include "cli/manifest/tsv_line.h"
#include "os/file_io.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>

namespace brenvik::cli {

namespace {

const std::vector<std::string> header{"status", "identifier", "file_name", "path", "bytes",
                                      "md5",    "attempts",   "seconds",   "error"};

// Three decimals, so 1.5 becomes "1.500".
std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", seconds);
    return text;
}

}  // namespace

ResultsFile::ResultsFile(std::string path) : path_(std::move(path)) {
    // O_TRUNC empties a file left by an earlier run; 0666 is narrowed by the process umask.
    fd_.reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd_) throw std::runtime_error("--results: '" + path_ + "' can't be written: " + std::strerror(errno));
    put(tsv_line(header));
}

void ResultsFile::write(const RowJob& job, const RowResult& result) {
    // An unknown size leaves the bytes cell empty rather than writing 0.
    put(tsv_line({std::string(status_name(result.status)), job.uuid, job.file_name, job.file_path,
                  result.bytes ? std::to_string(*result.bytes) : std::string(), result.md5,
                  std::to_string(result.attempts), seconds_text(result.seconds), result.error}));
}

// One write(2) per line: the kernel puts it in the file whole, so a killed run leaves no half line.
void ResultsFile::put(const std::string& line) {
    if (!os::write_all(fd_.get(), line)) {
        throw std::runtime_error("--results: '" + path_ + "' can't be written: " + std::strerror(errno));
    }
}

}  // namespace brenvik::cli

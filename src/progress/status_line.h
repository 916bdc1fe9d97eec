#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace brenvik::progress {

struct Counts {
    std::size_t total = 0;  // files in the run
    std::size_t done = 0;   // ended, well or not
    std::size_t failed = 0;
    std::size_t bytes = 0;    // body bytes received
    std::size_t skipped = 0;  // found complete on disk, not fetched
    std::size_t retries = 0;  // attempts after a row's first, so far
    std::size_t preparing = 0;  // rows waiting now for a file their server is preparing (202)
    std::uint64_t rate_limit = 0;  // the run's --limit_rate in bytes a second; 0: none
};

// "3/10 files, 1 failed, 2 skipped, 4 retries, 1 being prepared, 12.0 MiB, 4.0 MiB/s, 0:07 left" for a run that has been going `elapsed`;
// under a rate limit "..., 4.0 MiB/s (limit 5.0 MiB/s), ...".
std::string format_status(const Counts& counts, std::chrono::duration<double> elapsed);

// A live status line on standard error, for terminals only: drawn at most a few times a second,
// and cleared before any message so that it never mixes with the reports.
class StatusLine {
public:
    // Active only if standard error is a terminal.
    explicit StatusLine(std::size_t total);
    ~StatusLine();
    StatusLine(const StatusLine&) = delete;
    StatusLine& operator=(const StatusLine&) = delete;

    bool active() const { return active_; }
    Counts& counts() { return counts_; }

    // Redraws if the last drawing is old enough.
    void tick();
    // Writes a message with the line out of the way, then puts the line back.
    void message(bool to_stderr, const std::string& text);

private:
    void clear();
    void draw();

    bool active_;
    bool shown_ = false;
    Counts counts_;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point drawn_;
};

}  // namespace brenvik::progress

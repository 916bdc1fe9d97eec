/*
 * Turns a run's counts into a status text and keeps it drawn on standard error while that is a
 * terminal. Callers update the Counts through counts(); tick() redraws at most every 250 ms, and
 * message() clears the line before writing and draws it again after. Each drawing overwrites the
 * last with a carriage return and an erase-to-end-of-line sequence.
 */
#include "progress/status_line.h"

#include "os/console.h"
#include "os/file_io.h"

#include <cstdio>
#include <sys/ioctl.h>
#include <unistd.h>

namespace brenvik::progress {

namespace {

constexpr auto redraw_interval = std::chrono::milliseconds(250);

std::string human_bytes(double bytes) {
    static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    std::size_t unit = 0;
    // Divides by 1024 until under 1024 or at TiB, the last unit: 1536 gives "1.5 KiB", while plain
    // bytes stay whole ("512 B").
    while (bytes >= 1024 && unit + 1 < std::size(units)) {
        bytes /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
    return text;
}

std::string clock_time(double seconds) {
    // Rounds to the nearest second; hours appear only from 3600 s on, as in "1110:00:00".
    const long s = static_cast<long>(seconds + 0.5);
    char text[32];
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    return text;
}

std::size_t terminal_width() {
    winsize size{};
    // Falls back to 80 columns when standard error reports no window size.
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

}  // namespace

std::string format_status(const Counts& c, std::chrono::duration<double> elapsed) {
    const double seconds = elapsed.count();
    std::string line = std::to_string(c.done) + "/" + std::to_string(c.total) + " files";
    if (c.failed > 0) line += ", " + std::to_string(c.failed) + " failed";
    if (c.skipped > 0) line += ", " + std::to_string(c.skipped) + " skipped";
    if (c.retries > 0) line += ", " + std::to_string(c.retries) + (c.retries == 1 ? " retry" : " retries");
    if (c.preparing > 0) line += ", " + std::to_string(c.preparing) + " being prepared";
    line += ", " + human_bytes(static_cast<double>(c.bytes));
    // A rate over less than half a second is left out, and the limit then stands alone instead of
    // in parentheses after it.
    const bool rate_known = seconds > 0.5;
    if (rate_known) line += ", " + human_bytes(static_cast<double>(c.bytes) / seconds) + "/s";
    if (c.rate_limit > 0) {
        const std::string limit = "limit " + human_bytes(static_cast<double>(c.rate_limit)) + "/s";
        line += rate_known ? " (" + limit + ")" : ", " + limit;
    }
    // Files still to go at the pace of the files done so far.
    if (c.done > 0 && c.done < c.total) {
        // Example: 5 of 10 files done in 10 s gives 10 / 5 × 5 = 10 s, "0:10 left".
        line +=
            ", " + clock_time(seconds / static_cast<double>(c.done) * static_cast<double>(c.total - c.done)) + " left";
    }
    return line;
}

StatusLine::StatusLine(std::size_t total)
    : active_(::isatty(STDERR_FILENO) == 1), start_(std::chrono::steady_clock::now()), drawn_(start_) {
    counts_.total = total;
}

StatusLine::~StatusLine() { clear(); }

void StatusLine::tick() {
    if (!active_) return;
    const auto now = std::chrono::steady_clock::now();
    // A line never drawn, or cleared by message(), is drawn at once; a shown one only after the
    // interval.
    if (shown_ && now - drawn_ < redraw_interval) return;
    draw();
}

void StatusLine::message(bool to_stderr, const std::string& text) {
    clear();
    os::console::write_direct(to_stderr ? os::console::Stream::err : os::console::Stream::out, text);
    if (active_) draw();
}

void StatusLine::clear() {
    if (!shown_) return;
    (void)os::write_all(STDERR_FILENO, "\r\033[K");
    shown_ = false;
}

void StatusLine::draw() {
    drawn_ = std::chrono::steady_clock::now();
    std::string line = format_status(counts_, drawn_ - start_);
    const std::size_t width = terminal_width();
    // Cut to one column short of the width so the cursor never wraps onto a new row, which "\r"
    // could not erase.
    if (line.size() >= width) line.resize(width - 1);
    (void)os::write_all(STDERR_FILENO, "\r\033[K" + line);
    shown_ = true;
}

}  // namespace brenvik::progress

#pragma once

#include "os/fd.h"

#include <string>
#include <string_view>
#include <vector>

namespace brenvik::cli::log {

// The file of --log, appended to: one write(2) per line, so that a reader following it sees whole
// lines and a killed run leaves no half line.
class LogFile {
public:
    // Refuses, with UsageError "argument --log: '<path>' ...", a path that is a directory, can't be
    // opened for writing, or is one of `others` (the manifest, the run's results files, each with
    // what it is: "the manifest"): the same device and inode, or the same place where nothing is
    // yet. Then opens it, created if absent.
    struct Other {
        std::string what;
        std::string path;
    };
    LogFile(std::string path, const std::vector<Other>& others);

    // Writes `line` with one write(2). False, with errno set, when it did not all go; what went of
    // it is cut off again where the file allows it.
    bool put(std::string_view line);

    const std::string& path() const { return path_; }

private:
    std::string path_;
    os::Fd fd_;
    bool regular_ = false;
};

}  // namespace brenvik::cli::log

#pragma once

#include "os/console.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <unistd.h>
#include <vector>

namespace brenvik::util::testing {

// A fresh directory for one test, removed afterwards; its path has symbolic links resolved.
class ScratchDirectory {
public:
    explicit ScratchDirectory(const std::string& tag) {
        path_ =
            std::filesystem::temp_directory_path() / ("brenvik-" + tag + "-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
        path_ = std::filesystem::canonical(path_);
    }
    ~ScratchDirectory() {
        std::error_code ignored;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                     ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

// The bytes of `file`; empty if it can't be read.
inline std::string read_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    if (in) text << in.rdbuf();
    return text.str();
}

// The message of the E that `f` throws; "no error" when it returns. Any other exception escapes
// and fails the test.
template <typename E, typename F>
std::string error_of(F&& f) {
    try {
        std::forward<F>(f)();
    } catch (const E& e) {
        return e.what();
    }
    return "no error";
}

// Replaces `file` with `bytes`.
inline void write_file(const std::filesystem::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
}

// A shell script running `body`, executable by its owner.
inline void write_script(const std::filesystem::path& file, const std::string& body) {
    write_file(file, "#!/bin/sh\n" + body + "\n");
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
}

// Collects console messages while it lives.
class ConsoleCapture {
public:
    ConsoleCapture() {
        os::console::set_sink([this](os::console::Stream stream, std::string_view message) {
            (stream == os::console::Stream::out ? out : err).emplace_back(message);
        });
    }
    ~ConsoleCapture() { os::console::set_sink(nullptr); }
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    // Every message of a stream, each followed by a line end, as the console would show them.
    static std::string text(const std::vector<std::string>& messages) {
        std::string all;
        for (const std::string& m : messages) all += m + "\n";
        return all;
    }

    std::vector<std::string> out;
    std::vector<std::string> err;
};

}  // namespace brenvik::util::testing

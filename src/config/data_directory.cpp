/*
 * Finds the directory that holds the program's configuration, trying three places in turn: the
 * directory BRENVIK_DATA_DIR names, then the running executable's own directory, then
 * share/brenvik-cli beside that directory's parent. When the variable is set it wins outright and
 * is checked strictly, whether or not a configuration file is there. The other two places count
 * only when config_file of them exists. Every failure is a ConfigError naming the path tried.
 */
#include "config/config.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <unistd.h>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace brenvik::config {

namespace fs = std::filesystem;

namespace {

constexpr const char* data_directory_variable = "BRENVIK_DATA_DIR";

fs::path executable_path() {
#if defined(__APPLE__)
    uint32_t size = 0;
    // With no buffer, this first call only writes the size needed into `size`, so the second call
    // gets a buffer that fits.
    _NSGetExecutablePath(nullptr, &size);
    std::string buffer(size, '\0');
    if (_NSGetExecutablePath(buffer.data(), &size) != 0) throw ConfigError("cannot find the running executable");
    // canonical resolves symlinks and relative parts, so both platforms yield a resolved path.
    return fs::canonical(buffer.c_str());
#else
    std::error_code ec;
    // The error_code form turns a failure into a ConfigError instead of a filesystem_error.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) throw ConfigError("cannot find the running executable: /proc/self/exe: " + ec.message());
    return exe;
#endif
}

// The directory that BRENVIK_DATA_DIR names, refused at once rather than as a missing file later.
fs::path chosen_directory(const std::string& value) {
    const std::string name = data_directory_variable;
    if (value.empty()) throw ConfigError(name + " is set but empty");
    std::error_code ec;
    // A relative value resolves against the current working directory: with cwd /tmp, "data"
    // becomes /tmp/data.
    const fs::path directory = fs::absolute(value, ec);
    if (ec) throw ConfigError(name + ": " + value + ": " + ec.message());
    if (!fs::is_directory(directory, ec)) {
        // A stat failure gives its own message (a missing path says "No such file or directory");
        // an existing non-directory says "not a directory".
        throw ConfigError(name + ": " + directory.string() + ": " + (ec ? ec.message() : "not a directory"));
    }
    // Read and search permission are both needed to open files inside; errno gives the reason,
    // such as a denied permission.
    if (::access(directory.c_str(), R_OK | X_OK) != 0)
        throw ConfigError(name + ": " + directory.string() + ": " + std::strerror(errno));
    return directory;
}

}  // namespace

fs::path find_data_directory() {
    // Set means chosen: no fallback is tried, even when the named directory holds no
    // configuration.
    if (const char* chosen = std::getenv(data_directory_variable)) return chosen_directory(chosen);
    const fs::path exe_dir = executable_path().parent_path();
    if (fs::exists(config_file(exe_dir))) return exe_dir;
    // For /usr/local/bin/brenvik this is /usr/local/share/brenvik-cli.
    const fs::path installed = exe_dir.parent_path() / "share" / "brenvik-cli";
    if (fs::exists(config_file(installed))) return installed;
    throw ConfigError("configuration not found: neither " + config_file(exe_dir).string() + " nor " +
                      config_file(installed).string() + " exists");
}

}  // namespace brenvik::config

#include "config/config.h"

#include <system_error>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace brenvik::config {

namespace fs = std::filesystem;

namespace {

fs::path executable_path() {
#if defined(__APPLE__)
    uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::string buffer(size, '\0');
    if (_NSGetExecutablePath(buffer.data(), &size) != 0) throw ConfigError("cannot find the running executable");
    return fs::canonical(buffer.c_str());
#else
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) throw ConfigError("cannot find the running executable: /proc/self/exe: " + ec.message());
    return exe;
#endif
}

}  // namespace

fs::path find_data_directory() {
    const fs::path exe_dir = executable_path().parent_path();
    if (fs::exists(config_file(exe_dir))) return exe_dir;
    const fs::path installed = exe_dir.parent_path() / "share" / "brenvik-cli";
    if (fs::exists(config_file(installed))) return installed;
    throw ConfigError("configuration not found: neither " + config_file(exe_dir).string() + " nor " +
                      config_file(installed).string() + " exists");
}

}  // namespace brenvik::config

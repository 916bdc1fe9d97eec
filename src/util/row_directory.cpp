#include "util/row_directory.h"

#include "os/console.h"

#include <cerrno>
#include <filesystem>
#include <map>
#include <sys/stat.h>
#include <system_error>
#include <vector>

namespace brenvik::util {

namespace {

namespace fs = std::filesystem;

std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(start, end - start);
        if (!part.empty() && part != ".") parts.push_back(std::move(part));
        start = end + 1;
    }
    return parts;
}

std::string join(const std::vector<std::string>& parts, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) text += '/';
        text += parts[i];
    }
    return text;
}

void refuse_nul(const std::string& path, const char* what) {
    if (path.find('\0') != std::string::npos) throw PathError(std::string(what) + " holds a NUL character");
}

// Absolute, with "." and ".." resolved and symbolic links followed as far as the path exists.
std::string absolute_directory(const std::string& output_directory) {
    std::error_code error;
    const fs::path absolute = fs::absolute(output_directory.empty() ? "." : output_directory, error);
    if (error) throw PathError("cannot make '" + output_directory + "' absolute: " + error.message());
    fs::path resolved = fs::weakly_canonical(absolute, error);
    // A part we may not look into (no search permission): resolve the rest as text.
    if (error) resolved = absolute.lexically_normal();
    std::string text = resolved.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// The output directory's absolute form, worked out once per process for each spelling of it: a run
// gives every row the same one, and resolving it costs a readlink per component.
const std::string& absolute_directory_once(const std::string& output_directory) {
    static std::map<std::string, std::string> known;
    auto found = known.find(output_directory);
    if (found == known.end()) found = known.emplace(output_directory, absolute_directory(output_directory)).first;
    return found->second;
}

bool is_directory(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// mkdir of `path` and every missing parent; 0 or the errno of the mkdir that failed.
int make_directories(const std::string& path) {
    if (::mkdir(path.c_str(), 0777) == 0) return 0;
    if (errno == EEXIST) return is_directory(path) ? 0 : EEXIST;
    if (errno != ENOENT) return errno;
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return ENOENT;
    if (const int error = make_directories(path.substr(0, slash))) return error;
    if (::mkdir(path.c_str(), 0777) == 0) return 0;
    // Another process may have made it between our two calls.
    if (errno == EEXIST) return is_directory(path) ? 0 : EEXIST;
    return errno;
}

}  // namespace

std::string remote_directory_part(const std::string& file_path) {
    refuse_nul(file_path, "the path");
    const std::vector<std::string> parts = components(file_path);
    const bool rooted = !file_path.empty() && file_path.front() == '/';
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        if (parts[i] == "..") {
            throw PathError("the path '" + file_path + "' has a \"..\" component: it would leave the output directory");
        }
    }
    const std::size_t count = parts.empty() ? 0 : parts.size() - 1;
    if (rooted) return std::string("/").append(join(parts, count));
    return count == 0 ? "." : join(parts, count);
}

std::optional<std::string> create_path_directory(const std::string& output_directory, const std::string& file_path) {
    const std::string directory_part = remote_directory_part(file_path);
    refuse_nul(output_directory, "the output directory");
    const std::string row_directory = absolute_directory_once(output_directory) + "/" + directory_part;
    if (is_directory(row_directory)) return row_directory;

    // The same directory written plainly: the form for the system calls and the message.
    const std::vector<std::string> parts = components(row_directory);
    const std::string normalised = std::string("/").append(join(parts, parts.size()));
    if (const int error = make_directories(normalised)) {
        os::console::out(os::console::one_line("Error creating directory '" + normalised +
                                               "' (mkdir: " + std::generic_category().message(error) + ")"));
        return std::nullopt;
    }
    return row_directory;
}

}  // namespace brenvik::util

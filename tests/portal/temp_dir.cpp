/*
 * Creates a uniquely named directory with mkdtemp; on destruction it restores owner permissions on
 * every directory inside, so remove_all can delete the whole tree.
 */
#include "portal/temp_dir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace brenvik::portal {

TempDir::TempDir(const std::string& prefix) {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "XXXXXX";
    // mkdtemp rewrites the trailing XXXXXX in place, so it needs a writable, NUL-terminated copy
    // of the pattern.
    std::vector<char> text(pattern.begin(), pattern.end());
    text.push_back('\0');
    if (!::mkdtemp(text.data()))
        throw std::runtime_error(pattern + ": cannot make a directory: " + std::strerror(errno));
    path_ = std::filesystem::path(text.data());
}

TempDir::~TempDir() {
    // A moved-from TempDir has an empty path and removes nothing.
    if (path_.empty()) return;
    std::error_code ignored;
    // Tests may leave read-only directories behind; give them back before removing.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        if (it->is_directory(ignored)) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ignored);
        }
    }
    // Errors are ignored so that the destructor never throws.
    std::filesystem::remove_all(path_, ignored);
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

}  // namespace brenvik::portal

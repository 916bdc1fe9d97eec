#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace brenvik::cli {

// Where writing to `path` would go: links followed, a dangling one to where its target would be
// made, and dots resolved.
std::filesystem::path place_of(const std::string& path);

// Whether both paths name one file that is there (the same device and inode).
bool same_file(const std::string& a, const std::string& b);

// Throws std::runtime_error "<option>: '<path>' is the manifest ..." when `path` is the manifest's
// file: the same device and inode, through a link or under another spelling. A path where nothing
// is yet, or a manifest that can't be found (its reader says so later), is no conflict.
void refuse_the_manifest(std::string_view option, const std::string& path, const std::string& manifest);

// Throws std::runtime_error "--failed_manifest: '<path>' is the --results file ..." when the two
// paths name one file, or one place where nothing is yet: the failed manifest would replace the
// results at the end.
void refuse_one_file(const std::string& results, const std::string& failed_manifest);

}  // namespace brenvik::cli

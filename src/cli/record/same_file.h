#pragma once

#include <string>
#include <string_view>

namespace brenvik::cli {

// Throws std::runtime_error "<option>: '<path>' is the manifest ..." when `path` is the manifest's
// file: the same device and inode, through a link or under another spelling. A path where nothing
// is yet, or a manifest that can't be found (its reader says so later), is no conflict.
void refuse_the_manifest(std::string_view option, const std::string& path, const std::string& manifest);

}  // namespace brenvik::cli

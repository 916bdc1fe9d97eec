#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace brenvik::util {

// A remote path that would lead outside the output directory, or a path that can't be a path
// (it holds a NUL). The message names the path.
class PathError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The directory part of a remote path: everything before its last component, once doubled
// slashes, "." components and a trailing "/" are dropped; "." for a single component, "/" for a
// single component under the root. Throws PathError if the directory part has a ".." component.
std::string remote_directory_part(const std::string& file_path);

// The row directory: the absolute output directory (symbolic links resolved as far as it exists,
// no trailing "/"), "/", and the directory part of `file_path`, joined as text (so "/s1/r/a.txt"
// gives "<abs>//s1/r"). Creates it and its missing parents; a directory made meanwhile by another
// process is fine. If it can't be created, prints
//   Error creating directory '<normalised path>' (mkdir: <system error>)
// and returns std::nullopt. Throws PathError, creating nothing, for a ".." in the directory part.
std::optional<std::string> create_path_directory(const std::string& output_directory, const std::string& file_path);

}  // namespace brenvik::util

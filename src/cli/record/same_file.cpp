#include "cli/record/same_file.h"

#include <stdexcept>
#include <sys/stat.h>

namespace brenvik::cli {

void refuse_the_manifest(std::string_view option, const std::string& path, const std::string& manifest) {
    struct stat ours {}, theirs {};
    if (::stat(path.c_str(), &ours) != 0 || ::stat(manifest.c_str(), &theirs) != 0) return;
    if (ours.st_dev != theirs.st_dev || ours.st_ino != theirs.st_ino) return;
    throw std::runtime_error(std::string(option) + ": '" + path + "' is the manifest ('" + manifest +
                             "'), which the run would overwrite");
}

}  // namespace brenvik::cli

/*
 * Decides whether two command-line paths would write into one file, so a run can refuse an option
 * pair that would overwrite the manifest or the results. same_file compares the device and inode
 * of two files that already exist. place_of works out where a write would land, following links
 * even when they dangle, so that refuse_one_file also catches two spellings of a file not yet
 * made. refuse_the_manifest relies on the existing-file test alone.
 */
#include "cli/results/same_file.h"

#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>

namespace brenvik::cli {

bool same_file(const std::string& a, const std::string& b) {
    struct stat first {};
    struct stat second {};
    // A stat failure on either path, such as a file that isn't there yet, gives false, so two
    // absent paths never match here.
    return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

void refuse_one_file(const std::string& results, const std::string& failed_manifest) {
    // Either test is enough to refuse. For example, "out.tsv" and a dangling link "l" to out.tsv
    // fail stat, but both resolve to the same place.
    if (!same_file(results, failed_manifest) && place_of(results) != place_of(failed_manifest)) return;
    throw std::runtime_error("--failed_manifest: '" + failed_manifest + "' is the --results file ('" + results +
                             "'), which it would replace at the end: name another file");
}

void refuse_the_manifest(std::string_view option, const std::string& path, const std::string& manifest) {
    if (!same_file(path, manifest)) return;
    throw std::runtime_error(std::string(option) + ": '" + path + "' is the manifest ('" + manifest +
                             "'), which the run would overwrite: name another file");
}

std::filesystem::path place_of(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code error;
    fs::path at = fs::absolute(path, error);
    // When no absolute path can be formed, the spelling is compared as given.
    if (error) return path;
    // The cap of 40 hops ends a cycle of links.
    for (int hops = 0; hops < 40 && fs::is_symlink(fs::symlink_status(at, error)); ++hops) {
        const fs::path target = fs::read_symlink(at, error);
        if (error) break;
        // A relative link target counts from the link's own directory.
        at = target.is_absolute() ? target : at.parent_path() / target;
    }
    fs::path resolved = fs::weakly_canonical(at, error);
    // When canonical resolution fails, the path reached by following links is still comparable.
    return error ? at : resolved;
}

}  // namespace brenvik::cli

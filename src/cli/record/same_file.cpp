/*
 * Tells whether two paths are one file and refuses option paths that would overwrite the manifest,
 * or that make --results and --failed_manifest the same file. Existing files are compared by
 * device and inode, and paths to files not made yet are compared by their resolved location.
 */
#include "cli/record/same_file.h"

#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>

namespace brenvik::cli {

// False when either stat fails, so a path where nothing is yet never matches.
bool same_file(const std::string& a, const std::string& b) {
    struct stat first {};
    struct stat second {};
    return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

namespace {

// Where `path` leads, links resolved as far as they exist.
std::filesystem::path place(const std::string& path) {
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    // When the absolute form can't be had, the path is compared as given; likewise the absolute
    // form stands in when resolving fails.
    if (error) return path;
    std::filesystem::path resolved = std::filesystem::weakly_canonical(absolute, error);
    return error ? absolute : resolved;
}

}  // namespace

void refuse_one_file(const std::string& results, const std::string& failed_manifest) {
    // The inode test catches existing files under any spelling or link; the resolved places catch
    // two names for one file not yet made.
    if (!same_file(results, failed_manifest) && place(results) != place(failed_manifest)) return;
    throw std::runtime_error("--failed_manifest: '" + failed_manifest + "' is the --results file ('" + results +
                             "'), which it would replace at the end: name another file");
}

void refuse_the_manifest(std::string_view option, const std::string& path, const std::string& manifest) {
    // Only an existing file sharing the manifest's inode conflicts.
    if (!same_file(path, manifest)) return;
    throw std::runtime_error(std::string(option) + ": '" + path + "' is the manifest ('" + manifest +
                             "'), which the run would overwrite: name another file");
}

}  // namespace brenvik::cli

#pragma once

// DRS runs of the real binary against the test portal: a portal, an installation trusting it, a
// manifest written from portal files, and the expectations most of those tests share.

#include "checks.h"
#include "harness.h"
#include "portal/content.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <sys/mount.h>
#include <vector>

namespace brenvik::e2e::drs_run {

using portal::Fault;
using portal::FileSpec;
using portal::Route;
using Row = std::vector<std::string>;

// Every path below `root`, relative to it.
inline std::set<std::string> tree(const fs::path& root) {
    std::set<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        found.insert(fs::relative(entry.path(), root).string());
    }
    return found;
}

// A small tmpfs mounted over `dir` while it lives (root only; tests skip without it).
class SmallDisk {
public:
    SmallDisk(const fs::path& dir, const std::string& size) : dir_(dir) {
        fs::create_directories(dir_);
        const std::string options = "size=" + size;
        mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }

private:
    fs::path dir_;
    bool mounted_ = false;
};

inline InstallOptions install_options() {
    InstallOptions options;
    options.stall_timeout = 2;
    return options;
}

// install_options() with short waits between attempts (at most `max_delay`, e.g. "0.05" seconds), so
// that tests of retries spend their time on the faults.
inline InstallOptions quick_retries(const std::string& max_delay = "0.05") {
    InstallOptions options = install_options();
    options.http_extra = "  retry-delay: 0.02\n  retry-max-delay: " + max_delay + "\n";
    return options;
}

class DrsRun : public ::testing::Test {
protected:
    explicit DrsRun(const InstallOptions& options = install_options()) : install_(portal_, options) {}
    DrsRun(const InstallOptions& options, portal::PortalOptions portal_options)
        : portal_(std::move(portal_options)), install_(portal_, options) {}

    // "out" below the work directory, where runs start: given to the program relatively.
    fs::path output() const { return install_.work_dir() / "out"; }
    // The absolute form the program derives from "out" (the temporary directory may be a link).
    std::string absolute_output() const { return fs::weakly_canonical(output()).string(); }

    FileSpec add(FileSpec file) { return portal_.add_file(std::move(file)); }
    // A file of given bytes under a chosen name and remote path, served by the portal.
    FileSpec add(std::string id, std::string name, std::string path, std::string content) {
        FileSpec file = portal::text_file(std::move(id), std::move(content));
        file.name = std::move(name);
        file.path = std::move(path);
        return add(std::move(file));
    }

    // The manifest row of a portal file, with its real MD5 unless another is given.
    static Row row(const FileSpec& file, const std::string& md5 = "") {
        return {file.id, file.name, file.path, md5.empty() ? portal::md5_of(file) : md5};
    }

    Result run(const std::vector<Row>& rows, const std::vector<std::string>& extra = {},
               const std::string& output_directory = "out") const {
        return install_.run(args(rows, extra, output_directory), RunOptions{{}, 90s, {}});
    }
    // The command line of run(), its manifest written.
    std::vector<std::string> args(const std::vector<Row>& rows, const std::vector<std::string>& extra = {},
                                  const std::string& output_directory = "out") const {
        std::vector<Row> manifest{{"DRS_ID", "FILE_NAME", "PATH", "MD5_CHECKSUM"}};
        manifest.insert(manifest.end(), rows.begin(), rows.end());
        std::vector<std::string> all =
            cli_args(portal_.user(), install_.write_manifest("manifest.tsv", manifest), output_directory);
        all.insert(all.end(), extra.begin(), extra.end());
        return all;
    }

    // Requests the portal saw for one object id, of any route.
    std::vector<portal::RecordedRequest> requests_for(const std::string& id) const {
        std::vector<portal::RecordedRequest> found;
        for (auto& r : portal_.requests()) {
            if (r.id == id) found.push_back(std::move(r));
        }
        return found;
    }

    portal::Portal portal_;
    Installation install_;
};

}  // namespace brenvik::e2e::drs_run

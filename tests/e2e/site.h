#pragma once

// Runs of the real binary against the test portal. `Site` is a portal and an installation of the
// program trusting it, with the files, manifests and runs the tests make of them; `DrsRun` is the
// gtest fixture built on a Site, whose runs take manifest rows. Beside them: the file tree, a
// small disk, and the installation options many of those tests share.

#include "checks.h"
#include "harness.h"
#include "portal/content.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <system_error>
#include <utility>
#include <vector>

namespace brenvik::e2e {

using portal::Fault;
using portal::FileSpec;
using portal::Route;
// A manifest row of a DRS run: DRS_ID, FILE_NAME, PATH, MD5_CHECKSUM.
using Row = std::vector<std::string>;

inline const Row drs_header{"DRS_ID", "FILE_NAME", "PATH", "MD5_CHECKSUM"};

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

    // Its free space, in bytes, and the size of its blocks.
    std::uint64_t free_bytes() const {
        const struct statvfs now = space();
        return std::uint64_t{now.f_bavail} * now.f_bsize;
    }
    std::uint64_t block_size() const { return space().f_bsize; }

    // Takes all its free space but `spare` bytes with a file "filler".
    void fill(std::uint64_t spare = 0) const {
        const std::uint64_t available = free_bytes();
        if (spare > available) throw std::runtime_error(dir_.string() + ": less free than the bytes to spare");
        std::ofstream out(dir_ / "filler", std::ios::binary | std::ios::trunc);
        const std::string bytes(available - spare, 'x');
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out.flush()) throw std::runtime_error((dir_ / "filler").string() + ": cannot write");
    }

private:
    struct statvfs space() const {
        struct statvfs found {};
        if (::statvfs(dir_.c_str(), &found) != 0) {
            throw std::system_error(errno, std::generic_category(), "statvfs " + dir_.string());
        }
        return found;
    }

    fs::path dir_;
    bool mounted_ = false;
};

// What DrsRun installs with: a 2 s stall time-out, so that stalls end quickly.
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

// A portal and an installation that trusts it. Runs start in the installation's work directory;
// their output directory is <work>/out, given to the program as that absolute path, unless a run
// names another.
struct Site {
    explicit Site(portal::PortalOptions portal_options = {}, const InstallOptions& options = {})
        : portal(std::move(portal_options)), install(portal, options) {}

    // ---- files the portal serves

    FileSpec add(FileSpec file) { return portal.add_file(std::move(file)); }
    // A file of given bytes under a chosen name and remote path.
    FileSpec add(std::string id, std::string name, std::string path, std::string content) {
        return add(portal::text_file(std::move(id), std::move(content)).at(std::move(path), std::move(name)));
    }
    // "<id>.txt" holding "content of <id>\n", under /s1/d/ unless a path is given.
    FileSpec add_text(const std::string& id, const std::string& path = "") {
        const std::string name = id + ".txt";
        return add(portal::text_file(id, "content of " + id + "\n").at(path.empty() ? "/s1/d/" + name : path, name));
    }
    // `count` text files "<prefix>0" ... spread over three remote directories.
    std::vector<FileSpec> add_texts(std::size_t count, const std::string& prefix = "f") {
        std::vector<FileSpec> files;
        for (std::size_t i = 0; i < count; ++i) {
            const std::string id = prefix + std::to_string(i);
            files.push_back(add_text(id, "/s" + std::to_string(i % 3) + "/d/" + id + ".txt"));
        }
        return files;
    }
    // "<id>.bin" of `size` generated bytes under /big/.
    FileSpec add_generated(const std::string& id, std::uint64_t size) {
        return add(portal::generated_file(id, size, 7).at("/big/" + id + ".bin"));
    }

    // ---- manifests, written in the work directory

    // The manifest row of a portal file, with its real MD5 unless another is given.
    static Row row(const FileSpec& file, const std::string& md5 = "") {
        return {file.id, file.name, file.path, md5.empty() ? portal::md5_of(file) : md5};
    }
    // `rows` under the DRS header.
    fs::path manifest_of(const std::vector<Row>& rows, const std::string& name = "manifest.tsv") const {
        std::vector<Row> all{drs_header};
        all.insert(all.end(), rows.begin(), rows.end());
        return install.write_manifest(name, all);
    }
    // The rows of portal files, with their real MD5s.
    fs::path manifest(const std::vector<FileSpec>& files, const std::string& name = "manifest.tsv") const {
        std::vector<Row> rows;
        for (const auto& file : files) rows.push_back(row(file));
        return manifest_of(rows, name);
    }

    // ---- where files land

    fs::path output() const { return install.work_dir() / "out"; }
    // The absolute form the program derives from "out" (the temporary directory may be a link).
    std::string absolute_output() const { return fs::weakly_canonical(output()).string(); }
    // Where a remote path ("/..."), or a portal file, lands below output().
    fs::path local(const std::string& path) const { return output() / path.substr(1); }
    fs::path local(const FileSpec& file) const { return local(file.path); }
    // The local path as the program's messages show it: the directory and the remote path joined
    // as text.
    std::string shown(const std::string& path) const { return absolute_output() + "/" + path; }
    std::string shown(const FileSpec& file) const { return shown(file.path); }

    // ---- runs

    // The command line of a DRS run of `manifest` into `output_directory` (output() when empty),
    // then `extra`.
    std::vector<std::string> args(const fs::path& manifest, const std::vector<std::string>& extra = {},
                                  const fs::path& output_directory = {}) const {
        std::vector<std::string> all =
            cli_args(portal.user(), manifest, output_directory.empty() ? output() : output_directory);
        all.insert(all.end(), extra.begin(), extra.end());
        return all;
    }
    // Runs args(...) to its end, killed after `timeout`.
    Result run(const fs::path& manifest, const std::vector<std::string>& extra = {},
               const fs::path& output_directory = {}, std::chrono::seconds timeout = RunOptions{}.timeout) const {
        return install.run(args(manifest, extra, output_directory), RunOptions{{}, timeout, {}});
    }

    // Requests the portal saw for one object id, of any route.
    std::vector<portal::RecordedRequest> requests_for(const std::string& id) const {
        std::vector<portal::RecordedRequest> found;
        for (auto& r : portal.requests()) {
            if (r.id == id) found.push_back(std::move(r));
        }
        return found;
    }
    // The downloads among them: requests for the object's file.
    std::vector<portal::RecordedRequest> downloads(const std::string& id) const {
        std::vector<portal::RecordedRequest> found;
        for (auto& r : requests_for(id)) {
            if (r.route == Route::file) found.push_back(std::move(r));
        }
        return found;
    }

    portal::Portal portal;
    Installation install;
};

// A Site as a gtest fixture, installed with install_options() unless told otherwise. Its run() and
// args() take rows: they are written as manifest.tsv, and the output directory is given as it is
// passed, "out" (relative to the work directory) unless another is named. Runs get 90 s.
// Site::run stays at hand for a manifest the test writes itself.
class DrsRun : public ::testing::Test, public Site {
protected:
    explicit DrsRun(const InstallOptions& options = install_options(), portal::PortalOptions portal_options = {})
        : Site(std::move(portal_options), options) {}

    Result run(const std::vector<Row>& rows, const std::vector<std::string>& extra = {},
               const std::string& output_directory = "out") const {
        return Site::run(manifest_of(rows), extra, output_directory, 90s);
    }
    // The command line of run(), its manifest written.
    std::vector<std::string> args(const std::vector<Row>& rows, const std::vector<std::string>& extra = {},
                                  const std::string& output_directory = "out") const {
        return Site::args(manifest_of(rows), extra, output_directory);
    }
};

}  // namespace brenvik::e2e

// Load and soak: thousands of small rows over eight workers against the portal. Every file must
// arrive once with its MD5, nothing else may be left in the tree, and no process of the run may
// grow its open files or its memory with the rows it has done.
//
// BRENVIK_LOAD_ROWS sets the number of rows (default 10,000; 3,000 in a sanitizer build, where
// every process is several times slower and larger).

#include "checks.h"
#include "harness.h"
#include "portal/content.h"
#include "portal/manifest_text.h"
#include "process_watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>
#include <set>
#include <unistd.h>

namespace brenvik::e2e {
namespace {

std::size_t load_rows() {
    if (const char* text = std::getenv("BRENVIK_LOAD_ROWS")) {
        const long value = std::strtol(text, nullptr, 10);
        if (value > 0) return static_cast<std::size_t>(value);
    }
    return sanitized ? 3000 : 10000;
}

// Generous ceilings: a leak of one descriptor or a few hundred bytes per row crosses them long
// before the end of the run. A sanitizer build keeps shadow memory besides.
constexpr std::size_t max_open_files = 64;
constexpr std::size_t max_resident_kib = (sanitized ? 128 : 64) * 1024;

// Every regular file and everything else below `root`, relative to it.
std::map<std::string, fs::file_type> tree(const fs::path& root) {
    std::map<std::string, fs::file_type> found;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        found[fs::relative(entry.path(), root).string()] = entry.symlink_status().type();
    }
    return found;
}

// Processes right below `root`, zombies included.
std::size_t processes_below(pid_t root) {
    const std::vector<ProcStat> all = all_processes();
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [&](const ProcStat& p) { return p.ppid == root; }));
}

TEST(Load, ManySmallRowsOverEightWorkersArriveOnceEachWithBoundedResources) {
    const std::size_t rows = load_rows();
    portal::Portal portal;
    // Contents held in memory and each MD5 taken once: the portal's file helpers work in 1 MiB
    // pieces, which a sanitizer build makes slow for thousands of small files.
    std::vector<portal::FileSpec> files;
    std::vector<std::string> md5s;
    std::string manifest_text = portal::tsv_line({"DRS_ID", "FILE_NAME", "PATH", "MD5_CHECKSUM"});
    for (std::size_t i = 0; i < rows; ++i) {
        const portal::FileSpec file = portal::text_file("L" + std::to_string(i), portal::generated_content(1024, i + 1))
                                          .at("/load/d" + std::to_string(i % 50) + "/f" + std::to_string(i) + ".bin");
        md5s.push_back(md5_hex(*file.content));
        manifest_text += portal::tsv_line({file.id, file.name, file.path, md5s.back()});
        files.push_back(portal.add_file(file));
    }
    const Installation install(portal);
    const fs::path manifest = install.write_file("manifest.tsv", manifest_text);
    const fs::path out = install.work_dir() / "out";

    std::vector<std::string> args = cli_args(portal.user(), manifest, out);
    args.insert(args.end(), {"--checksum", "--processes", "8"});
    const WatchedRun run = watch_to_end(install.start(args, RunOptions{{}, 100s, {sanitizer_options()}}), 100ms, 100s);
    const Result& result = run.result;
    const Figures& seen = run.seen;

    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 0) << result.err.substr(0, 3000);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(occurrences(result.out, "Checksum Validation: Successful\n"), rows);
    EXPECT_TRUE(result.out.ends_with("Finished the Download Process\n"));

    // Exactly the expected files, each with its MD5, and nothing else: no .part, no strays.
    std::map<std::string, fs::file_type> expected;
    for (const auto& file : files) {
        for (fs::path p = fs::path(file.path.substr(1)); !p.empty(); p = p.parent_path()) {
            expected.emplace(p.string(), fs::file_type::directory);
        }
        expected[file.path.substr(1)] = fs::file_type::regular;
    }
    EXPECT_TRUE(tree(out) == expected) << "the output tree holds other entries than the " << rows << " files";
    std::size_t verified = 0;
    for (std::size_t i = 0; i < rows; ++i) {
        const fs::path local = out / files[i].path.substr(1);
        ASSERT_TRUE(fs::is_regular_file(local)) << local;
        EXPECT_EQ(md5_hex(read_file(local)), md5s[i]) << local;
        ++verified;
    }

    // Each file was fetched exactly once, and each row reported exactly once.
    std::map<std::string, std::size_t> fetched;
    for (const auto& request : portal.requests(portal::Route::file)) ++fetched[request.id];
    EXPECT_EQ(fetched.size(), rows);
    EXPECT_TRUE(std::all_of(fetched.begin(), fetched.end(), [](const auto& f) { return f.second == 1; }));
    EXPECT_EQ(portal.count(portal::Route::drs_object), rows);
    std::set<std::string> reported;
    for (const std::string& line : lines(result.out)) {
        if (line.rfind("UUID: ", 0) != 0) continue;
        EXPECT_TRUE(reported.insert(line.substr(6)).second) << line;
    }
    EXPECT_EQ(reported.size(), rows);

    std::cout << "[ figures  ] " << rows << " rows, " << verified << " files verified, " << seen.rounds
              << " samples; main: max " << seen.main.open_files << " fds, " << seen.main.resident_kib
              << " KiB resident; workers (" << seen.workers_seen.size() << " seen, at most " << seen.most_workers
              << " at once): max " << seen.worker.open_files << " fds, " << seen.worker.resident_kib
              << " KiB resident\n";
    EXPECT_GT(seen.rounds, 3u) << "the run was too short to sample";
    EXPECT_EQ(seen.workers_seen.size(), 8u) << "a worker was replaced or one too many started";
    EXPECT_LE(seen.most_workers, 8u);
    EXPECT_LT(seen.main.open_files, max_open_files);
    EXPECT_LT(seen.worker.open_files, max_open_files);
    EXPECT_LT(seen.main.resident_kib, max_resident_kib);
    EXPECT_LT(seen.worker.resident_kib, max_resident_kib);
    // Nothing below the test any more, not even a zombie.
    EXPECT_EQ(processes_below(::getpid()), 0u);
}

}  // namespace
}  // namespace brenvik::e2e

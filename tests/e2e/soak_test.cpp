// A long run against a portal that misbehaves the way busy object stores do: connections reset, a
// "slow down" now and then, signed URLs that expire within seconds. With enough retries every file
// arrives whole, is reported once, and nothing is left behind.

#include "site.h"
#include "process_watch.h"

#include <map>

namespace brenvik::e2e {
namespace {

constexpr std::size_t rows = 2000;

InstallOptions soak_options() {
    InstallOptions options = quick_retries("0.2");
    options.stall_timeout = 20;
    return options;
}

class Soak : public DrsRun {
protected:
    Soak() : DrsRun(soak_options()) {}
};

TEST_F(Soak, EveryFileArrivesOnceThroughResetsSlowDownsAndExpiringUrls) {
    std::vector<Row> manifest;
    std::map<std::string, std::string> md5s;
    for (std::size_t i = 0; i < rows; ++i) {
        const std::string id = "s" + std::to_string(i);
        const FileSpec file =
            portal::generated_file(id, 2048 + i % 4096, i + 1).at("/d" + std::to_string(i % 10) + "/" + id + ".bin");
        manifest.push_back(row(add(file)));
        md5s[file.name] = manifest.back()[3];
    }
    portal.set_signed_url_lifetime(std::chrono::seconds(2));
    portal.add_fault(Fault::reset(Route::any, 5));
    portal.add_fault(Fault::reply(Route::any, 429, "{}").with_header("Retry-After", "0").every_nth(10));
    // About 28 % of requests fail, and under load one row's attempts can meet the faults again and
    // again: with 8 retries a row ran out in about 1 run of 8 under a parallel build, with 16 in none of 70.
    const Result result = run(manifest, {"--retries", "16", "--checksum", "--processes", "8"});

    // On failure, the whole story of each failed row: an excerpt of 2000 rows' retries shows none.
    std::string failures;
    for (const std::string& line : lines(result.err)) {
        if (line.find("; retry ") != std::string::npos) continue;
        const std::string name = line.substr(0, line.find(' ') + 1);
        failures += line + "\n";
        for (const std::string& earlier : lines(result.err)) {
            if (earlier.starts_with(name) && earlier != line) failures += "  " + earlier + "\n";
        }
    }
    EXPECT_EQ(result.status, 0) << failures;
    std::map<std::string, int> reported;
    for (const std::string& line : lines(result.out)) {
        if (line.starts_with("File Name: ")) ++reported[line.substr(11)];
    }
    EXPECT_EQ(reported.size(), rows);
    for (const auto& [name, times] : reported) EXPECT_EQ(times, 1) << name;
    EXPECT_EQ(occurrences(result.out, "Checksum Validation: Successful"), rows);
    EXPECT_EQ(last_line(result.out), "Finished the Download Process");
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(output())) {
        if (!entry.is_regular_file()) continue;
        const std::string name = entry.path().filename().string();
        ++files;
        ASSERT_TRUE(md5s.count(name)) << "an unexpected file: " << entry.path();
        EXPECT_EQ(file_md5(entry.path()), md5s[name]) << name;
    }
    EXPECT_EQ(files, rows);  // and so no .part nor mark is left
    EXPECT_TRUE(live_descendants(::getpid()).empty());
    EXPECT_GT(occurrences(result.err, "; retry "), 0u);
    // The figures of the run, in the test's XML report.
    RecordProperty("requests", static_cast<int>(portal.count()));
    RecordProperty("retries", static_cast<int>(occurrences(result.err, "; retry ")));
    RecordProperty("new_urls", static_cast<int>(occurrences(result.err, "asking for a new download URL")));
    RecordProperty("logins", static_cast<int>(portal.count(Route::login)));
}

}  // namespace
}  // namespace brenvik::e2e

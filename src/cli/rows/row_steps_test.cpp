#include "cli/rows/row_steps.h"

#include "cli/manifest/row_job.h"
#include "cli/rows/process_row_aspera.h"
#include "cli/rows/process_row_drs.h"
#include "util/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace brenvik::cli {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using util::testing::error_of;

// Both row workers refuse, before anything is created or requested, a file name that would put
// the file (or the file checked) elsewhere. The services are at a port nobody serves, so a fetch
// that started would fail with another error.
TEST(RowSteps, BothWorkersRefuseFileNamesThatLeaveTheRowDirectory) {
    const util::testing::ScratchDirectory scratch("rowsteps");
    const std::string out = scratch.str() + "/out";
    const std::pair<std::string, std::string> cases[] = {
        {"", "the file name is empty"},         {"..", "has a \"..\" component"},
        {"../a.txt", "has a \"..\" component"}, {"sub/../../a.txt", "has a \"..\" component"},
        {"/etc/passwd", "is absolute"},         {std::string("a\0b", 3), "holds a NUL character"},
        {"sub/", "names a directory"},          {".", "names a directory"},
    };
    api::User user;
    user.brenvik_token = "token";
    config::Config config;
    config.endpoints = {"https://127.0.0.1:1/data", "https://127.0.0.1:1/token", "https://127.0.0.1:1/drs"};
    config.aspera_host = "127.0.0.1";
    const auto run = std::make_shared<const RunSettings>(RunSettings{user, out, true, {}, config});
    for (const JobWorker worker : {&run_drs_job, &run_aspera_job}) {
        for (const auto& [file_name, problem] : cases) {
            SCOPED_TRACE(file_name);
            EXPECT_THAT(error_of<RowError>([&] {
                            worker(RowJob{"obj-1", file_name, "/s1/a.txt", "", run, {}});
                        }),
                        HasSubstr(problem));
            EXPECT_FALSE(fs::exists(out));
        }
    }
}

TEST(RowSteps, PrepareMakesTheRowDirectoryAndJoinsTheName) {
    const util::testing::ScratchDirectory scratch("rowsteps-prepare");
    const RowFile row = prepare_row_file(scratch.str() + "/out", "/s1/r/a.txt", "b.txt");
    EXPECT_EQ(row.directory, scratch.str() + "/out//s1/r");
    EXPECT_EQ(row.local_path, scratch.str() + "/out//s1/r/b.txt");
    EXPECT_TRUE(fs::is_directory(row.directory));
}

TEST(RowSteps, AMismatchIsReportedThenFailsTheRow) {
    util::testing::ConsoleCapture console;
    EXPECT_NO_THROW(report_row("a.txt", "id1", false, "x", "", "Mismatch"));
    EXPECT_THAT(console.out.back(), HasSubstr("Checksum Validation: Not Performed\n"));
    EXPECT_NO_THROW(report_row("a.txt", "id1", true, "abc", "abc", "Mismatch"));
    EXPECT_THAT(console.out.back(), HasSubstr("Checksum Validation: Successful\n"));
    EXPECT_EQ(error_of<RowError>([] { report_row("a.txt", "id1", true, "ABC", "abc", "Error Checksum Mismatch"); }),
              "checksum mismatch: expected ABC, got abc");
    EXPECT_THAT(console.out.back(), HasSubstr("Checksum Validation: Error Checksum Mismatch\n"));
}

}  // namespace
}  // namespace brenvik::cli

/*
 * Tests the shared row steps through both workers and directly. Bad file names must be refused by
 * either worker before the output directory exists, prepare_row_file must make and join the row
 * directory, and report_row must print and set each of its three verdicts.
 */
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
    // The scratch directory is fresh; "out" is never made beforehand, so its later absence proves
    // nothing was created.
    const util::testing::ScratchDirectory scratch("rowsteps");
    const std::string out = scratch.str() + "/out";
    // Each pair gives a file name and a piece of the error expected. The NUL name is built with an
    // explicit length, since the literal alone would end at the NUL.
    const std::pair<std::string, std::string> cases[] = {
        {"", "the file name is empty"},         {"..", "has a \"..\" component"},
        {"../a.txt", "has a \"..\" component"}, {"sub/../../a.txt", "has a \"..\" component"},
        {"/etc/passwd", "is absolute"},         {std::string("a\0b", 3), "holds a NUL character"},
        {"sub/", "names a directory"},          {".", "names a directory"},
    };
    api::User user;
    user.brenvik_token = "token";
    config::Config config;
    // Port 1 on the loopback address is assumed unserved, so a worker that got past the name check
    // would fail with a different error.
    config.endpoints = {"https://127.0.0.1:1/data", "https://127.0.0.1:1/token", "https://127.0.0.1:1/drs"};
    config.aspera_host = "127.0.0.1";
    // With checksum_check on, the Aspera worker reaches its name check under the same settings as
    // DRS.
    const auto run = std::make_shared<const RunSettings>(RunSettings{user, out, true, {}, config});
    // Both workers are used through the same JobWorker function pointer type the download table
    // holds.
    for (const JobWorker worker : {&run_drs_job, &run_aspera_job}) {
        for (const auto& [file_name, problem] : cases) {
            SCOPED_TRACE(file_name);
            EXPECT_THAT(error_of<RowError>([&] {
                            worker(RowJob{"obj-1", file_name, "/s1/a.txt", "", run, {}});
                        }),
                        HasSubstr(problem));
            // Checked after every case: a refusal must leave the output directory uncreated.
            EXPECT_FALSE(fs::exists(out));
        }
    }
}

TEST(RowSteps, PrepareMakesTheRowDirectoryAndJoinsTheName) {
    const util::testing::ScratchDirectory scratch("rowsteps-prepare");
    const RowFile row = prepare_row_file(scratch.str() + "/out", "/s1/r/a.txt", "b.txt");
    // The row directory is the directory part of file_path ("/s1/r") under the output directory,
    // joined as text, hence "//". The file takes the given name, not the remote one.
    EXPECT_EQ(row.directory, scratch.str() + "/out//s1/r");
    EXPECT_EQ(row.local_path, scratch.str() + "/out//s1/r/b.txt");
    EXPECT_TRUE(fs::is_directory(row.directory));
}

// A job whose only settings are --checksum (or not) and the row's checksum.
RowJob checked_job(bool checksum_check, const std::string& checksum) {
    // Every other setting is left at its default.
    auto run = std::make_shared<RunSettings>();
    run->checksum_check = checksum_check;
    return RowJob{"id1", "a.txt", "/s1/a.txt", checksum, std::move(run), {}};
}

TEST(RowSteps, AMismatchIsReportedThenFailsTheRow) {
    util::testing::ConsoleCapture console;
    // Without --checksum, "x" against an empty MD5 is no mismatch: the status stays fetched and
    // the report says Not Performed.
    const RowOutcome unchecked = report_row(checked_job(false, "x"), {RowStatus::fetched, 3, ""}, "Mismatch");
    EXPECT_EQ(unchecked.status, RowStatus::fetched);
    EXPECT_EQ(unchecked.error, "");
    EXPECT_THAT(console.out.back(), HasSubstr("Checksum Validation: Not Performed\n"));
    // A matching skipped row keeps its skipped status.
    const RowOutcome matched = report_row(checked_job(true, "abc"), {RowStatus::skipped, 3, "abc"}, "Mismatch");
    EXPECT_EQ(matched.status, RowStatus::skipped);
    EXPECT_EQ(matched.error, "");
    EXPECT_THAT(console.out.back(), HasSubstr("Checksum Validation: Successful\n"));
    // "ABC" against "abc" is a mismatch because the comparison is exact. The note lands after the
    // message, and the size and MD5 are kept.
    const RowOutcome mismatch =
        report_row(checked_job(true, "ABC"), {RowStatus::fetched, 3, "abc"}, "Error Checksum Mismatch", "; kept");
    EXPECT_EQ(mismatch.status, RowStatus::mismatch);
    EXPECT_EQ(mismatch.bytes, 3u);
    EXPECT_EQ(mismatch.md5, "abc");
    EXPECT_EQ(mismatch.error, "checksum mismatch: expected ABC, got abc; kept");
    EXPECT_THAT(console.out.back(), HasSubstr("Checksum Validation: Error Checksum Mismatch\n"));
    // With no note given, the error is the bare message.
    EXPECT_EQ(report_row(checked_job(true, "ABC"), {RowStatus::fetched, 3, "abc"}, "Mismatch").error,
              "checksum mismatch: expected ABC, got abc");
}

}  // namespace
}  // namespace brenvik::cli

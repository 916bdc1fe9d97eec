/*
 * Checks build_jobs on manifests parsed from text. It covers cells picked by header name whatever
 * the column order, empty cells for short rows, one shared settings object, a limit error carried
 * by its row's job, and the message for a missing column.
 */
#include "cli/manifest/row_jobs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace brenvik::cli {
namespace {

using ::testing::HasSubstr;

std::shared_ptr<const RunSettings> settings() {
    // The settings every job shares; these tests compare only the pointer, never these fields.
    return std::make_shared<const RunSettings>(RunSettings{{"alice", "pw", "token", {}}, "out", true, {}, {}});
}

// The type's columns in any order and among others; short lines give empty cells.
TEST(RowJobs, EachRowTakesTheCellsOfItsTypesColumns) {
    Manifest manifest = parse_manifest(
        "NOTE\tMD5_CHECKSUM\tPATH\tEXTRA\tFILE_NAME\tDRS_ID\n"
        "n1\tmd5-1\t/p/1\tx\tone.txt\tid-1\n"
        "n2\tmd5-2\t/p/2\n",
        "m.tsv");
    const auto run = settings();
    const std::vector<RowJob> jobs = build_jobs(std::move(manifest), *find_download_type("drs"), run);
    ASSERT_EQ(jobs.size(), 2u);
    const auto cells = [](const RowJob& j) {
        return std::vector<std::string>{j.uuid, j.file_name, j.file_path, j.checksum};
    };
    EXPECT_EQ(cells(jobs[0]), (std::vector<std::string>{"id-1", "one.txt", "/p/1", "md5-1"}));
    // The second row ends after PATH, so DRS_ID and FILE_NAME, its last two columns, come out
    // empty.
    EXPECT_EQ(cells(jobs[1]), (std::vector<std::string>{"", "", "/p/2", "md5-2"}));
    // Every job holds the very pointer that was passed in.
    for (const RowJob& job : jobs) EXPECT_EQ(job.run, run);
}

// A row over a limit still becomes a job, in its place, that fails with the reason.
TEST(RowJobs, ARowOverALimitBecomesAJobThatCarriesItsError) {
    Manifest manifest = parse_manifest(
        "DRS_ID\tFILE_NAME\tPATH\tMD5_CHECKSUM\n"
        "a\ta.txt\t/a\tm\n"
        "b\t" +
            std::string(max_cell_bytes + 1, 'n') +
            "\t/b\tm\n"
            "c\tc.txt\t/c\tm\n",
        "m.tsv");
    const std::vector<RowJob> jobs = build_jobs(std::move(manifest), *find_download_type("drs"), settings());
    ASSERT_EQ(jobs.size(), 3u);
    EXPECT_EQ(jobs[0].error, "");
    EXPECT_EQ(jobs[1].uuid, "b");
    // The job keeps the first max_cell_bytes bytes of the over-long cell. Only row 1's job carries
    // an error, so the indexes don't shift.
    EXPECT_EQ(jobs[1].file_name, std::string(max_cell_bytes, 'n'));
    EXPECT_THAT(jobs[1].error, HasSubstr("m.tsv:3: the cell in column 'FILE_NAME' holds more than 65536 bytes"));
    EXPECT_EQ(jobs[2].error, "");
}

TEST(RowJobs, AMissingColumnNamesTheColumnsTheTypeNeeds) {
    struct Case {
        const char* type;
        const char* header;
        const char* missing;
        const char* needed;
    };
    const Case cases[] = {
        {"drs", "DRS_ID\tFILE_NAME\tPATH\n", "MD5_CHECKSUM", "DRS_ID, FILE_NAME, PATH and MD5_CHECKSUM"},
        {"aspera", "DRS_ID\tFILE_NAME\tPATH\tMD5_CHECKSUM\n", "file_uuid",
         "file_uuid, file_name, path and generated_md5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        try {
            build_jobs(parse_manifest(c.header, "m.tsv"), *find_download_type(c.type), settings());
            ADD_FAILURE() << "no error";
        } catch (const ManifestError& e) {
            EXPECT_THAT(e.what(), HasSubstr(std::string("m.tsv: no column '") + c.missing + "'"));
            EXPECT_THAT(e.what(), HasSubstr(std::string("a ") + c.type + " manifest needs the columns " + c.needed));
        }
    }
}

}  // namespace
}  // namespace brenvik::cli

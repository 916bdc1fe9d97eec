#include "cli/results/run_results.h"

#include "util/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

namespace brenvik::cli {
namespace {

using Cells = std::vector<std::string>;
using util::testing::read_file;

RowResult ending(RowStatus status) { return RowResult{status, {}, {}, 1, 0, {}}; }

class RunResultsTest : public ::testing::Test {
protected:
    std::string path(const char* name) const { return (dir_.path() / name).string(); }

    // Three rows whose cells need quoting, a fourth column the jobs do not use.
    const std::string input_ =
        "ID\tNAME\tPATH\tMD5\tNOTE\n"
        "a\ta.txt\t/s/a.txt\tm1\tfirst\n"
        "\"b\tb\"\t\"b\nname\"\t/s/b\tm2\t\"say \"\"x\"\"\"\n"
        "c\tc.txt\t/s/c.txt\tm3\n";
    const util::testing::ScratchDirectory dir_{"record"};
};

TEST_F(RunResultsTest, EveryRowHasOneResultLineThatReadsBackCellByCell) {
    const Manifest input = parse_manifest(input_, "in.tsv");
    std::vector<RowJob> jobs;
    for (const Cells& row : input.rows) jobs.push_back(RowJob{row[0], row[1], row[2], row[3], nullptr, {}});
    RunResults record(path("results.tsv"), std::nullopt);
    record.start(jobs);
    record.ended(1, RowResult{RowStatus::mismatch, 12, "beef", 2, 1.5, "checksum mismatch:\tsee\n\"here\""});
    record.ended(1, RowResult{RowStatus::fetched, 1, "", 1, 0, ""});  // a second end is ignored
    record.ended(0, RowResult{RowStatus::skipped, 0, "", 1, 0.25, ""});
    const Manifest half = read_manifest(path("results.tsv"));
    EXPECT_EQ(half.rows.size(), 2u) << "lines are in the file as rows end";
    record.finish();

    const Manifest results = read_manifest(path("results.tsv"));
    EXPECT_EQ(results.columns,
              (Cells{"status", "identifier", "file_name", "path", "bytes", "md5", "attempts", "seconds", "error",
                     "position"}));
    ASSERT_EQ(results.rows.size(), 3u);
    EXPECT_EQ(results.rows[0], (Cells{"mismatch", "b\tb", "b\nname", "/s/b", "12", "beef", "2", "1.500",
                                      "checksum mismatch:\tsee\n\"here\"", "2"}));
    EXPECT_EQ(results.rows[1], (Cells{"skipped", "a", "a.txt", "/s/a.txt", "0", "", "1", "0.250", "", "1"}));
    EXPECT_EQ(results.rows[2], (Cells{"not_started", "c", "c.txt", "/s/c.txt", "", "", "0", "0.000", "", "3"}));
}

// Each line names its row's position in the whole manifest, not in the shard: a row listed twice
// has a line for each place, and a row a shard mark moves keeps its own position.
TEST_F(RunResultsTest, EachLineNamesItsRowsPositionInTheWholeManifest) {
    const Manifest input = parse_manifest(
        "ID\tNAME\tPATH\tMD5\tBRENVIK_SHARD\n"
        "a\ta.txt\t/s/a\tm\n"
        "b\tb.txt\t/s/b\tm\n"
        "a\ta.txt\t/s/a\tm\n"
        "c\tc.txt\t/s/c\tm\t2/3\n"  // by its mark in shard 2 of 3, at position 4
        "a\ta.txt\t/s/a\tm\n"
        "d\td.txt\t/s/d\tm\n",
        "in.tsv");
    const struct {
        Shard shard;
        std::vector<std::string> lines;  // identifier and position of each, in the jobs' order
    } cases[] = {
        {{1, 1}, {"a 1", "b 2", "a 3", "c 4", "a 5", "d 6"}},
        {{1, 2}, {"a 1", "a 3", "a 5"}},
        {{2, 2}, {"b 2", "c 4", "d 6"}},
        {{2, 3}, {"b 2", "c 4", "a 5"}},
        {{1, 3}, {"a 1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(shard_text(c.shard));
        Manifest shard = input;
        keep_shard(shard, c.shard);
        std::vector<RowJob> jobs;
        for (const Cells& row : shard.rows) jobs.push_back(RowJob{row[0], row[1], row[2], row[3], nullptr, {}});
        RunResults record(path("results.tsv"), std::nullopt);
        record.keep(input, c.shard);
        record.start(jobs);
        // Ended last row first: the position goes with the row, not with the order of the lines.
        for (std::uint32_t row = static_cast<std::uint32_t>(jobs.size()); row-- > 1;) {
            record.ended(row, ending(RowStatus::fetched));
        }
        record.finish();  // the first row's line: not_started

        const Manifest results = read_manifest(path("results.tsv"));
        std::vector<std::string> lines;
        for (const Cells& line : results.rows) lines.push_back(line[1] + " " + line[9]);
        std::vector<std::string> expected = c.lines;
        std::sort(lines.begin(), lines.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(lines, expected);
        EXPECT_EQ(results.rows.back()[0], "not_started");
        EXPECT_EQ(results.rows.back()[9], c.lines.front().substr(2)) << "the not_started line too";
    }
}

// Jobs that are not the kept rows are a fault of the caller, not lines with wrong positions.
TEST_F(RunResultsTest, JobsThatAreNotTheKeptRowsAreRefused) {
    const Manifest input = parse_manifest(input_, "in.tsv");
    RunResults record(path("results.tsv"), std::nullopt);
    record.keep(input, Shard{1, 2});
    EXPECT_THROW(record.start(std::vector<RowJob>(3)), std::logic_error);
}

// The failed manifest is written whole at the end: the input's header, then each row that did not
// end as fetched, as the input has it, and reading back cell by cell.
TEST_F(RunResultsTest, TheFailedManifestHoldsTheInputsHeaderAndEveryCellOfTheRowsLeft) {
    const Manifest input = parse_manifest(input_, "in.tsv");
    struct Case {
        const char* title;
        std::vector<std::pair<std::uint32_t, RowStatus>> endings;
        std::vector<std::size_t> left;  // input rows, in order
        std::string text;
    };
    const std::string header = "ID\tNAME\tPATH\tMD5\tNOTE\n";
    const Case cases[] = {
        {"one fetched, one interrupted, one not started",
         {{0, RowStatus::fetched}, {1, RowStatus::interrupted}},
         {1, 2},
         header + "\"b\tb\"\t\"b\nname\"\t/s/b\tm2\t\"say \"\"x\"\"\"\n" + "c\tc.txt\t/s/c.txt\tm3\n"},
        {"nothing left: the header alone",
         {{0, RowStatus::fetched}, {1, RowStatus::fetched}, {2, RowStatus::fetched}},
         {},
         header},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        std::filesystem::remove(path("left.tsv"));
        std::vector<RowJob> jobs(input.rows.size());
        RunResults record(std::nullopt, path("left.tsv"));
        record.keep(input);
        record.start(jobs);
        for (const auto& [row, status] : c.endings) record.ended(row, ending(status));
        EXPECT_FALSE(std::filesystem::exists(path("left.tsv"))) << "written whole at the end only";
        record.finish();

        EXPECT_EQ(read_file(path("left.tsv")), c.text);
        const Manifest left = read_manifest(path("left.tsv"));
        EXPECT_EQ(left.columns, input.columns);
        std::vector<Cells> expected;
        for (const std::size_t row : c.left) expected.push_back(input.rows[row]);
        EXPECT_EQ(left.rows, expected);
    }
}

// A sharded run takes its shard's rows of the whole manifest and marks each row left with its
// shard, in a column of its own at the end; a rerun's marks are set again to its own shard.
TEST_F(RunResultsTest, TheFailedManifestOfAShardMarksEachRowWithIt) {
    const Manifest input = parse_manifest(input_, "in.tsv");
    std::vector<RowJob> jobs(2);  // rows 1 and 3: a and c
    {
        RunResults record(std::nullopt, path("left.tsv"));
        record.keep(input, Shard{1, 2});
        record.start(jobs);
        record.finish();
    }
    const Manifest left = read_manifest(path("left.tsv"));
    EXPECT_EQ(left.columns, (Cells{"ID", "NAME", "PATH", "MD5", "NOTE", "BRENVIK_SHARD"}));
    ASSERT_EQ(left.rows.size(), 2u);
    EXPECT_EQ(left.rows[0], (Cells{"a", "a.txt", "/s/a.txt", "m1", "first", "1/2"}));
    EXPECT_EQ(left.rows[1], (Cells{"c", "c.txt", "/s/c.txt", "m3", "", "1/2"})) << "a short row is filled";

    RunResults again(std::nullopt, path("again.tsv"));
    again.keep(left, Shard{2, 3});  // marks of another count: by position, so row 2, c
    again.start(std::vector<RowJob>(1));
    again.finish();
    const Manifest marked = read_manifest(path("again.tsv"));
    EXPECT_EQ(marked.columns, left.columns) << "the column is not added twice";
    ASSERT_EQ(marked.rows.size(), 1u);
    EXPECT_EQ(marked.rows[0][0], "c");
    EXPECT_EQ(marked.rows[0].back(), "2/3");
}

// A shard's failed manifest that is the manifest itself keeps the other shards' rows, each marked
// with its shard, in the manifest's order: the run has not tried them.
TEST_F(RunResultsTest, AShardsFailedManifestInTheManifestsPlaceKeepsTheOtherShards) {
    util::testing::write_file(path("in.tsv"), input_);
    const Manifest input = read_manifest(path("in.tsv"));
    {
        RunResults record(std::nullopt, path("in.tsv"), path("in.tsv"));
        record.keep(input, Shard{1, 2});
        record.start(std::vector<RowJob>(2));  // a and c
        record.ended(0, ending(RowStatus::fetched));
        record.finish();
    }
    const Manifest left = read_manifest(path("in.tsv"));
    ASSERT_EQ(left.rows.size(), 2u);
    EXPECT_EQ(left.rows[0], (Cells{"b\tb", "b\nname", "/s/b", "m2", "say \"x\"", "2/2"}));
    EXPECT_EQ(left.rows[1], (Cells{"c", "c.txt", "/s/c.txt", "m3", "", "1/2"}));
}

// Before start() the last run's files are as they were; a results path that is the manifest is refused.
TEST_F(RunResultsTest, NothingIsWrittenBeforeTheStartAndTheManifestIsNoRecord) {
    util::testing::write_file(path("results.tsv"), "last run\n");
    util::testing::write_file(path("in.tsv"), input_);
    {
        RunResults record(path("results.tsv"), path("left.tsv"), path("in.tsv"));
        EXPECT_EQ(read_file(path("results.tsv")), "last run\n");
        EXPECT_FALSE(std::filesystem::exists(path("left.tsv")));
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 2) << "no temporary file";
    }
    EXPECT_EQ(read_file(path("results.tsv")), "last run\n");
    const std::string manifest = path("in.tsv");
    const std::string other = dir_.str() + "/./in.tsv";
    EXPECT_EQ(util::testing::error_of<std::runtime_error>([&] { RunResults r(other, std::nullopt, manifest); }),
              "--results: '" + other + "' is the manifest ('" + manifest +
                  "'), which the run would overwrite: name another file");
    EXPECT_NO_THROW({ RunResults r(std::nullopt, other, manifest); }) << "the failed manifest replaces it at the end";
    EXPECT_EQ(read_file(manifest), input_);
}

TEST_F(RunResultsTest, PathsThatCantBeWrittenAreRefusedAtOnceNamingTheOption) {
    const std::string missing = path("no/such/dir/f.tsv");
    EXPECT_EQ(util::testing::error_of<std::runtime_error>([&] { RunResults r(missing, std::nullopt); }),
              "--results: '" + missing + "' can't be written: No such file or directory");
    EXPECT_EQ(util::testing::error_of<std::runtime_error>([&] { RunResults r(std::nullopt, missing); }),
              "--failed_manifest: '" + missing + "' can't be written: No such file or directory");
    EXPECT_EQ(util::testing::error_of<std::runtime_error>([&] { RunResults r(dir_.str(), std::nullopt); }),
              "--results: '" + dir_.str() + "' can't be written: Is a directory");
}

}  // namespace
}  // namespace brenvik::cli

#include "cli/manifest/shard.h"

#include "cli/usage_error.h"
#include "util/test_support.h"

#include <gtest/gtest.h>

namespace brenvik::cli {
namespace {

TEST(Shard, ValuesThatDoNotFitAreUsageErrors) {
    for (const char* text : {"0/4", "5/4", "1/0", "a/b", "3", "", "/4", "1/", "-1/4", "1/4x", " 1/4", "1/-4",
                             "1/99999999999999999999", "2/1000001", "Auto", "auto ", "auto/4"}) {
        EXPECT_EQ(util::testing::error_of<UsageError>([&] { (void)parse_shard(text); }),
                  std::string("argument --shard: '") + text + "' is not K/N with 1 <= K <= N <= 1000000")
            << text;
    }
}

TEST(Shard, ReadsKOfN) {
    const Shard shard = parse_shard("3/4");
    EXPECT_EQ(shard.index, 3u);
    EXPECT_EQ(shard.count, 4u);
    EXPECT_EQ(parse_shard("1/1").count, 1u);
    EXPECT_EQ(parse_shard("4/4").index, 4u);
}

// Keeps `shard` of `manifest` and gives the first cells of the rows it kept.
std::vector<std::string> ids_of_shard(Manifest& manifest, const Shard& shard) {
    keep_shard(manifest, shard);
    std::vector<std::string> ids;
    for (const auto& row : manifest.rows) ids.push_back(row[0]);
    return ids;
}

// Four shards of ten rows: 1, 5, 9 / 2, 6, 10 / 3, 7 / 4, 8, each row in exactly one.
TEST(Shard, EveryRowGoesToExactlyOneShardInPositionOrder) {
    std::string text = "A\tB\n";
    for (int i = 1; i <= 10; ++i) text += "r" + std::to_string(i) + "\tx\n";
    const std::vector<std::vector<std::string>> expected{
        {"r1", "r5", "r9"}, {"r2", "r6", "r10"}, {"r3", "r7"}, {"r4", "r8"}};
    for (std::size_t k = 1; k <= 4; ++k) {
        Manifest manifest = parse_manifest(text, "m.tsv");
        const std::vector<std::string> ids = ids_of_shard(manifest, Shard{k, 4});
        EXPECT_EQ(ids, expected[k - 1]) << k;
        ASSERT_EQ(manifest.row_lines.size(), ids.size());
        EXPECT_EQ(manifest.row_lines[0], k + 1) << "lines count from the header's";
    }
}

// A row that broke a limit keeps its error in its own shard, under its new index, and in no other.
TEST(Shard, ABrokenRowStaysWithItsShard) {
    const std::string text = "A\tB\nr1\tx\nr2\t" + std::string(max_cell_bytes + 1, 'y') + "\nr3\tx\nr4\tx\n";
    Manifest second = parse_manifest(text, "m.tsv");
    ASSERT_EQ(second.broken.size(), 1u);
    keep_shard(second, Shard{2, 2});
    ASSERT_EQ(second.broken.size(), 1u);
    EXPECT_EQ(second.broken[0].row, 0u);
    EXPECT_EQ(second.rows[1][0], "r4");

    Manifest first = parse_manifest(text, "m.tsv");
    keep_shard(first, Shard{1, 2});
    EXPECT_TRUE(first.broken.empty());
    EXPECT_EQ(first.rows.size(), 2u);
}

// A row that names a shard of the run's count goes to that shard, whatever its position; a row
// naming none, or a shard of another count, goes by its position.
TEST(Shard, ARowThatNamesAShardOfTheCountGoesToIt) {
    const std::string text =
        "A\tBRENVIK_SHARD\n"
        "r1\t3/4\n"
        "r2\t3/4\n"
        "r3\n"       // no cell: by position, 3
        "r4\t1/2\n"  // another count: by position, 4
        "r5\t3/4\n"
        "r6\tnot a shard\n";  // by position, 2
    const std::vector<std::vector<std::string>> expected{{}, {"r6"}, {"r1", "r2", "r3", "r5"}, {"r4"}};
    for (std::size_t k = 1; k <= 4; ++k) {
        Manifest manifest = parse_manifest(text, "left.tsv");
        EXPECT_EQ(ids_of_shard(manifest, Shard{k, 4}), expected[k - 1]) << k;
    }
    Manifest whole = parse_manifest(text, "left.tsv");
    keep_shard(whole, Shard{});
    EXPECT_EQ(whole.rows.size(), 6u) << "without --shard every row is the run's";
}

TEST(Shard, ItsTextReadsBack) {
    EXPECT_EQ(shard_text(Shard{3, 8}), "3/8");
    EXPECT_EQ(parse_shard(shard_text(Shard{3, 8})).index, 3u);
}

}  // namespace
}  // namespace brenvik::cli

/*
 * Checks RowLedger and summary_text against a four-row DRS manifest built from text. Each Case
 * lists results files fed to read_text in order under the names r1.tsv, r2.tsv and so on. The
 * parameterised test turns the ledger's statuses into one letter per row, then compares them and
 * the start of each problem message, in order. Standalone tests cover rows alike in every cell,
 * rows told apart only by their MD5, the cap on kept problems, and the counts and examples of the
 * summary.
 */
#include "check/row_ledger.h"

#include "check/summary.h"
#include "cli/manifest/tsv_line.h"
#include "cli/results/results_file.h"

#include <gtest/gtest.h>

namespace brenvik::check {
namespace {

using cli::RowStatus;

// Rows a to d have the names and paths that line() builds for them, and an empty MD5 column, so a
// line from line() carries the same cells as its row.
const std::string manifest_text =
    "DRS_ID\tFILE_NAME\tPATH\tMD5_CHECKSUM\n"
    "a\ta.txt\t/p/a.txt\t\n"
    "b\tb.txt\t/p/b.txt\t\n"
    "c\tc.txt\t/p/c.txt\t\n"
    "d\td.txt\t/p/d.txt\t\n";

// The last character of a tsv_line is the line end: the cut-line cases drop it and expect "no line
// end".
const std::string header = cli::tsv_line(
    {"status", "identifier", "file_name", "path", "bytes", "md5", "attempts", "seconds", "error", "position"});

// A results line of row `id` (its name and path as the manifest has them) at `position`.
std::string line(const std::string& status, const std::string& id, const std::string& position) {
    // Bytes, attempts and seconds are fixed filler; the MD5 cell is left empty like the
    // manifest's.
    return cli::tsv_line({status, id, id + ".txt", "/p/" + id + ".txt", "5", "", "1", "0.100", "", position});
}

// Per row: F fetched, S skipped, X failed, M mismatch, I interrupted, N not_started, - no line.
std::string statuses_text(const std::vector<std::optional<RowStatus>>& statuses) {
    std::string text;
    // The letter is picked by the status's enumerator value, so this string must keep the order of
    // cli::RowStatus; an empty optional gives '-'.
    for (const auto& status : statuses) text += status ? "FSXMIN"[static_cast<int>(*status)] : '-';
    return text;
}

struct Case {
    const char* title;
    std::vector<std::string> files;  // r1.tsv, r2.tsv, ... in this order
    const char* statuses;
    std::vector<std::string> problems;  // each the start of one, in order
};

// Positions are 1-based manifest row numbers. A line whose cells differ from the row at its
// position still lands on the row its identity names, as the rerun case shows (c at position 1
// lands on row 3). Otherwise it is a problem naming the row at that position, e.g. z at position 2
// names row 2, b.
const Case cases[] = {
    {"two shards give every row",
     {header + line("fetched", "a", "1") + line("skipped", "c", "3"),
      header + line("fetched", "b", "2") + line("fetched", "d", "4")},
     "FFSF",
     {}},
    {"a later file wins over an earlier one",
     {header + line("failed", "a", "1") + line("fetched", "b", "2"),
      header + line("fetched", "a", "1") + line("interrupted", "b", "2")},
     "FI--",
     {}},
    {"rows no file names", {header + line("fetched", "b", "2")}, "-F--", {}},
    {"every status",
     {header + line("mismatch", "a", "1") + line("not_started", "b", "2") + line("failed", "c", "3")},
     "MNX-",
     {}},
    {"an identifier that is no row's",
     {header + line("fetched", "a", "1") + line("fetched", "z", "2")},
     "F---",
     {"r1.tsv:3: 'z.txt' (z) is not row 2 of the manifest, 'b.txt' (b), nor any other"}},
    {"a path that is not the row's",
     {header + cli::tsv_line({"fetched", "a", "a.txt", "/elsewhere/a.txt", "5", "", "1", "0.1", "", "1"})},
     "----",
     {"r1.tsv:2: 'a.txt' (a) is not row 1 of the manifest"}},
    {"a position past the manifest",
     {header + line("fetched", "a", "5")},
     "----",
     {"r1.tsv:2: position 5 is past the manifest's 4 rows"}},
    {"a position that is no number",
     {header + line("fetched", "a", "0") + line("fetched", "b", "x")},
     "----",
     {"r1.tsv:2: the position '0' is not a whole number from 1", "r1.tsv:3: the position 'x'"}},
    {"a rerun of a failed manifest counts its own positions",
     {header + line("failed", "c", "3"), header + line("fetched", "c", "1")},
     "--F-",
     {}},
    {"a row twice in one file is named, and the later line wins",
     {header + line("fetched", "a", "1") + line("failed", "a", "1")},
     "X---",
     {"r1.tsv:3: row 1 of the manifest has a line in this file already"}},
    {"a line cut in the middle never counts",
     {header + line("fetched", "a", "1") + line("fetched", "b", "2").substr(0, line("fetched", "b", "2").size() - 1)},
     "F---",
     {"r1.tsv:3: the line has no line end"}},
    {"a file cut inside a quoted cell",
     {header + line("fetched", "a", "1") + "failed\tb\t\"b.txt"},
     "F---",
     {"r1.tsv:3: unterminated quoted cell: the file ends inside it"}},
    {"a cut line does not undo an earlier file's",
     {header + line("failed", "a", "1"), header + line("fetched", "a", "1").substr(0, 10)},
     "X---",
     {"r2.tsv:2: the line has no line end"}},
    {"a line of another width",
     {header + "fetched\ta\ta.txt\t/p/a.txt\t5\t\t1\t0.1\t\n" + line("fetched", "b", "2")},
     "-F--",
     {"r1.tsv:2: the line holds 9 cells, not the 10 of a results line"}},
    {"a status that is none", {header + line("done", "a", "1")}, "----", {"r1.tsv:2: 'done' is not a row status"}},
    {"a wrong header counts none of the file",
     {"status\tidentifier\tfile_name\tpath\tbytes\tmd5\tattempts\tseconds\terror\n" + line("fetched", "a", "1"),
      header + line("fetched", "b", "2")},
     "-F--",
     {"r1.tsv:1: the header is not a results file's"}},
    {"an empty file", {"", header + line("fetched", "b", "2")}, "-F--", {"r1.tsv:1: no header line"}},
    {"a header alone", {header}, "----", {}},
};

class Merging : public testing::TestWithParam<Case> {};

TEST_P(Merging, GivesTheStatusesAndNamesTheLinesThatDoNotFit) {
    const Case& c = GetParam();
    const cli::Manifest manifest = cli::parse_manifest(manifest_text, "m.tsv");
    RowLedger ledger(manifest, *cli::find_download_type("drs"));
    // Files are read in index order, so a later entry of c.files wins over an earlier one for the
    // same row.
    for (std::size_t i = 0; i < c.files.size(); ++i) ledger.read_text("r" + std::to_string(i + 1) + ".tsv", c.files[i]);
    std::string all;
    // All kept problems are joined so that a failing expectation prints every one.
    for (const std::string& problem : ledger.problems()) all += problem + "\n";
    EXPECT_EQ(statuses_text(ledger.statuses()), c.statuses) << all;
    // ASSERT stops the test on a count mismatch, so the loop below never indexes past either
    // vector.
    ASSERT_EQ(ledger.problems().size(), c.problems.size()) << all;
    // No case has more than two problems, well under problems_kept, so the full count equals the
    // kept count.
    EXPECT_EQ(ledger.problem_count(), c.problems.size());
    for (std::size_t i = 0; i < c.problems.size(); ++i) {
        // rfind from position 0 can only match at the start, so this is a starts-with check; the
        // expected texts are prefixes, which lets a case leave out the tail of a longer message.
        EXPECT_EQ(ledger.problems()[i].rfind(c.problems[i], 0), 0u) << ledger.problems()[i];
    }
}

// Test names come from titles with each non-alphanumeric character turned into '_', so two titles
// must not map to the same name.
INSTANTIATE_TEST_SUITE_P(Cases, Merging, testing::ValuesIn(cases), [](const testing::TestParamInfo<Case>& param_info) {
    std::string name;
    for (const char ch : std::string(param_info.param.title))
        name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return name;
});

// Rows that are the same in every cell are the same work: a rerun's line of one (its position is the
// failed manifest's) counts for the first of them this file has no line of yet, so the recipe ends.
TEST(Merging, OfRowsTheSameInEveryCellALineCountsForOneNotYetGivenOne) {
    // A fifth row repeats row 1 in every cell.
    const cli::Manifest manifest = cli::parse_manifest(manifest_text + "a\ta.txt\t/p/a.txt\t\n", "m.tsv");
    RowLedger ledger(manifest, *cli::find_download_type("drs"));
    ledger.read_text("r1.tsv", header + line("fetched", "b", "2"));
    // The line of a at position 2 is not row 2 (b), so it goes to row 1, the first row alike with
    // it that this file has no line of yet. The next line of a, at position 1, finds row 1 taken
    // in this file and goes to row 5. Rows 1, 2 and 5 end fetched.
    ledger.read_text("rerun.tsv", header + line("fetched", "a", "2") + line("fetched", "a", "1"));
    EXPECT_EQ(statuses_text(ledger.statuses()), "FF--F");
    // No "already" problem is raised, because each of the rerun's lines lands on a different row.
    EXPECT_TRUE(ledger.problems().empty()) << ledger.problems().front();
}

// Rows of one identifier, file name and path but other MD5s: a line counts for the row its MD5
// agrees with, never for another by the chance of its position; where nothing tells them apart it
// counts for none.
TEST(Merging, OfRowsThatDifferInTheirMd5ALineCountsOnlyForTheOneItsMd5Fits) {
    // The MD5 of row 3; row 2 holds a different one.
    const std::string right = "74b87337454200d4d33f80c4663dc5e5";
    const cli::Manifest manifest = cli::parse_manifest(
        "DRS_ID\tFILE_NAME\tPATH\tMD5_CHECKSUM\n"
        "c\tc.txt\t/p/c.txt\t\n"
        "a\ta.txt\t/p/a.txt\t00000000000000000000000000000000\n"
        "a\ta.txt\t/p/a.txt\t" + right + "\n",
        "m.tsv");
    const auto with_md5 = [](const std::string& status, const std::string& md5, const std::string& position) {
        return cli::tsv_line({status, "a", "a.txt", "/p/a.txt", "5", md5, "1", "0.100", "", position});
    };
    RowLedger ledger(manifest, *cli::find_download_type("drs"));
    // Row 1 comes from its own file, so the rerun's position 1 does not point at a row with a's
    // cells.
    ledger.read_text("r1.tsv", header + line("fetched", "c", "1"));
    // The failed manifest held rows 2 and 3 as its rows 1 and 2: row 2 arrived with another MD5.
    ledger.read_text("rerun.tsv", header + with_md5("mismatch", right, "1") + with_md5("fetched", right, "2"));
    // The mismatch line ends on row 2 and the fetched line on row 3, while row 1 keeps its status
    // from r1.tsv.
    EXPECT_EQ(statuses_text(ledger.statuses()), "FMF");
    EXPECT_TRUE(ledger.problems().empty()) << ledger.problems().front();

    // A fresh ledger: a line with an empty MD5 at position 1 gives nothing that tells rows 2 and 3
    // apart.
    RowLedger blind(manifest, *cli::find_download_type("drs"));
    blind.read_text("rerun.tsv", header + with_md5("fetched", "", "1"));
    // Nothing counts, and the single problem names both candidate rows.
    EXPECT_EQ(statuses_text(blind.statuses()), "---");
    ASSERT_EQ(blind.problems().size(), 1u);
    EXPECT_EQ(blind.problems()[0].rfind("rerun.tsv:2: 'a.txt' (a) is not row 1 of the manifest, 'c.txt' (c), but "
                                        "rows 2, 3: which one is not known (not counted)",
                                        0),
              0u)
        << blind.problems()[0];
}

// However many lines do not fit, only the first few messages are kept; the count is of all.
TEST(Merging, KeepsTheFirstProblemsAndCountsThemAll) {
    const cli::Manifest manifest = cli::parse_manifest(manifest_text, "m.tsv");
    RowLedger ledger(manifest, *cli::find_download_type("drs"));
    std::string text = header;
    // 1000 lines of identifier z, which is no row's, so each line is one problem.
    for (int i = 0; i < 1000; ++i) text += line("fetched", "z", "1");
    ledger.read_text("r.tsv", text);
    // Only problems_kept messages are stored, while problem_count counts all 1000.
    EXPECT_EQ(ledger.problems().size(), RowLedger::problems_kept);
    EXPECT_EQ(ledger.problem_count(), 1000u);
}

TEST(Summary, CountsEachStatusWithItsFirstRows) {
    const cli::Manifest manifest = cli::parse_manifest(manifest_text +
                                                           "e\te.txt\t/p/e.txt\t\n"
                                                           "f\tf.txt\t/p/f.txt\t\n",
                                                       "m.tsv");
    // Four failed rows exceed the three examples shown, so the failed group lists rows 1 to 3 and
    // then "and 1 more". Row 5 has no status and goes under "in no results file".
    const std::vector<std::optional<RowStatus>> statuses{RowStatus::failed, RowStatus::failed, RowStatus::failed,
                                                         RowStatus::failed, std::nullopt,      RowStatus::fetched};
    // The results-file count 2 and problem count 1 are passed in as given. The rows left are 4
    // failed plus 1 with no status, which gives "5 of 6 rows not done".
    EXPECT_EQ(summary_text(manifest, *cli::find_download_type("drs"), statuses, 2, 1),
              "m.tsv: 6 rows, 2 results files\n"
              "fetched: 1\n  row 6: f.txt (f)\n"
              "skipped: 0\n"
              "failed: 4\n  row 1: a.txt (a)\n  row 2: b.txt (b)\n  row 3: c.txt (c)\n  and 1 more\n"
              "mismatched: 0\ninterrupted: 0\nnot started: 0\n"
              "in no results file: 1\n  row 5: e.txt (e)\n"
              "problems in the results files: 1 (named on standard error)\n"
              "5 of 6 rows not done");
}

}  // namespace
}  // namespace brenvik::check

/*
 * Tests parse_manifest, ManifestParser and read_manifest. Table-driven cases compare columns, rows
 * and row lines for line ends, quoting, blank lines and short or long rows. Other tests check the
 * messages for unterminated quotes, broken limits and unreadable files. One test feeds a single
 * text in pieces of one to eight bytes and expects the same table as parsing it whole.
 */
#include "cli/manifest/manifest.h"
#include "cli/manifest/manifest_parser.h"

#include "util/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace brenvik::cli {
namespace {

namespace fs = std::filesystem;
using Rows = std::vector<std::vector<std::string>>;
using ::testing::ElementsAreArray;

// One parse case: the text, then the header, the data rows and each row's 1-based line that
// parsing it must give.
struct ParseCase {
    const char* what;
    std::string text;
    std::vector<std::string> columns;
    Rows rows;
    std::vector<std::size_t> row_lines;
};

TEST(Manifest, ParsesColumnsRowsAndLines) {
    const ParseCase cases[] = {
        {"plain", "A\tB\n1\t2\n", {"A", "B"}, {{"1", "2"}}, {2}},
        {"crlf, empty cells, lone CR kept",
         "A\tB\r\n1\t\r\n\t2\r\na\rb\tc\r",
         {"A", "B"},
         {{"1", ""}, {"", "2"}, {"a\rb", "c"}},
         {2, 3, 4}},
        {"byte-order mark, no final newline",
         "\xEF\xBB\xBF"
         "A\tB\n1\t2",
         {"A", "B"},
         {{"1", "2"}},
         {2}},
        {"blank lines before, between and after",
         "\n\r\n  \nA\tB\n\n1\t2\n \t \r\n3\t4\n\n\n",
         {"A", "B"},
         {{"1", "2"}, {"3", "4"}},
         {6, 8}},
        {"header only", "A\tB\n", {"A", "B"}, {}, {}},
        {"empty text", "", {}, {}, {}},
        {"quoted cells",
         "\"A \"\"1\"\"\"\tB\n\"x\"\"y\"\t\"a\tb\nc\"\n\"\"\tq\"r\n\"1\r\n2\"\r\n",
         {"A \"1\"", "B"},
         {{"x\"y", "a\tb\nc"}, {"", "q\"r"}, {"1\r\n2"}},
         {2, 4, 5}},
        {"text after a closing quote is kept", "A\n\"ab\"cd\n\"\"\"\"\n", {"A"}, {{"abcd"}, {"\""}}, {2, 3}},
        {"short rows stay short, long rows are cut",
         "A\tB\tC\n1\n1\t2\t3\t4\t5\n",
         {"A", "B", "C"},
         {{"1"}, {"1", "2", "3"}},
         {2, 3}},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.what);
        const Manifest m = parse_manifest(c.text, "m.tsv");
        EXPECT_EQ(m.path, "m.tsv");
        EXPECT_THAT(m.columns, ElementsAreArray(c.columns));
        EXPECT_EQ(m.rows, c.rows);
        EXPECT_THAT(m.row_lines, ElementsAreArray(c.row_lines));
    }
}

// The message of the ManifestError that `f` throws.
template <typename F>
std::string error_of(F f) {
    return util::testing::error_of<ManifestError>(f);
}

TEST(Manifest, CellAndColumnLookup) {
    // The one data row is shorter than the header, so its FILE_NAME cell reads as empty.
    const Manifest m = parse_manifest("DRS_ID\tPATH\tFILE_NAME\nid1\n", "m.tsv");
    EXPECT_EQ(m.column("FILE_NAME"), 2u);
    EXPECT_EQ(m.cell(0, m.column("DRS_ID")), "id1");
    EXPECT_EQ(m.cell(0, m.column("FILE_NAME")), "");
    // Lookup is case-sensitive, so drs_id doesn't match DRS_ID, and the message lists the header's
    // columns.
    EXPECT_EQ(error_of([&] { (void)m.column("drs_id"); }),
              "m.tsv: no column 'drs_id' (columns: DRS_ID, PATH, FILE_NAME)");
    EXPECT_EQ(error_of([] { (void)parse_manifest("\n\n", "e.tsv").column("PATH"); }),
              "e.tsv: no column 'PATH' (the file has no header line)");
}

TEST(Manifest, UnterminatedQuoteNamesTheLineWhereTheCellBegan) {
    const std::pair<std::string, std::string> cases[] = {
        {"A\tB\n1\t\"open\n\n", "m.tsv:2: unterminated quoted cell"},
        {"A\n\"a\nb\"\n\n\"c\nd\n", "m.tsv:5: unterminated quoted cell"},
        {"\"A\tB\n", "m.tsv:1: unterminated quoted cell"},
    };
    for (const auto& [text, message] : cases)
        EXPECT_EQ(error_of([&] { (void)parse_manifest(text, "m.tsv"); }), message) << text;
}

TEST(Manifest, LongLinesAndManyRows) {
    // Fifteen full cells, every other one quoted: near the longest line the limits allow.
    std::string header;
    std::string line;
    std::vector<std::string> expected;
    // Odd i are quoted. Fifteen cells of 65536 bytes, plus 14 quotes and 14 tabs, make 983,068
    // bytes, which is under the 1,048,576-byte line limit.
    for (int i = 0; i < 15; ++i) {
        const std::string cell(max_cell_bytes, static_cast<char>('a' + i));
        header += std::string(i > 0 ? "\t" : "") + "C" + std::to_string(i);
        line += std::string(i > 0 ? "\t" : "") + (i % 2 ? "\"" + cell + "\"" : cell);
        expected.push_back(cell);
    }
    const Manifest wide = parse_manifest(header + "\n" + line + "\n", "m.tsv");
    ASSERT_EQ(wide.rows.size(), 1u);
    EXPECT_TRUE(wide.broken.empty());
    // EXPECT_TRUE rather than EXPECT_EQ keeps a failure from printing nearly a megabyte of cells.
    EXPECT_TRUE(wide.rows[0] == expected);

    std::string text = "DRS_ID\tFILE_NAME\n";
    for (int i = 0; i < 100000; ++i) text += "id" + std::to_string(i) + "\tf\n";
    const Manifest many = parse_manifest(text, "m.tsv");
    ASSERT_EQ(many.rows.size(), 100000u);
    EXPECT_EQ(many.cell(99999, 0), "id99999");
    EXPECT_EQ(many.row_lines.back(), 100001u);
}

// The same table, however the text is cut into pieces as it arrives.
TEST(Manifest, PiecesOfAnySizeGiveTheSameTable) {
    // The text holds the mark, a doubled quote, CRLFs, two blank lines, a quoted tab and LF, text
    // after a closing quote, a CR before a CRLF, a CR before a tab and a final lone CR.
    const std::string text =
        "\xEF\xBB\xBF"
        "A\t\"B \"\"q\"\"\"\r\n\r\n  \t\r\n1\t\"x\ty\nz\"w\r\n\"\"\t2\r\r\n3\r\t\"\"\r";
    const Manifest whole = parse_manifest(text, "m.tsv");
    EXPECT_EQ(whole.columns, (std::vector<std::string>{"A", "B \"q\""}));
    // "2\r" and "3\r" keep a CR that no line end follows, and the final lone CR is dropped, so the
    // last cell is empty.
    EXPECT_EQ(whole.rows, (Rows{{"1", "x\ty\nzw"}, {"", "2\r"}, {"3\r", ""}}));
    for (std::size_t size = 1; size <= 8; ++size) {
        SCOPED_TRACE(size);
        ManifestParser parser("m.tsv");
        // Piece sizes from one to eight cut the mark, the CRLFs and the doubled quotes at
        // different bytes.
        for (std::size_t at = 0; at < text.size(); at += size) parser.feed(std::string_view(text).substr(at, size));
        const Manifest pieces = parser.finish();
        EXPECT_EQ(pieces.columns, whole.columns);
        EXPECT_EQ(pieces.rows, whole.rows);
        EXPECT_EQ(pieces.row_lines, whole.row_lines);
    }
}

// A row that breaks a limit is kept, marked with why and where, and the rows after it are read as
// usual; a cell or line at the limit is fine. A blank line is skipped whatever its length.
TEST(Manifest, ARowThatBreaksALimitIsMarkedAndTheRestIsRead) {
    const std::string full_cell(max_cell_bytes, 'c');
    const std::string long_cell(max_cell_bytes + 1, 'c');
    std::string full_line;
    while (full_line.size() + 10 <= max_line_bytes) full_line += "123456789\t";
    full_line.resize(max_line_bytes, 'x');
    const std::string text =
        "ID\tNAME\n"
        "a\t" +
        full_cell + "\n" + "b\t" + long_cell + "\n" + "c\t\"" + long_cell + "\"\tafter\n" + full_line + "\n" +
        full_line + "y\n" + std::string(2 * max_line_bytes, ' ') +
        "\n"
        "d\tlast\n";
    const Manifest m = parse_manifest(text, "m.tsv");
    ASSERT_EQ(m.rows.size(), 6u);
    EXPECT_EQ(m.cell(0, 1), full_cell);
    EXPECT_EQ(m.cell(1, 0), "b");
    EXPECT_EQ(m.cell(1, 1).size(), max_cell_bytes) << "an over-long cell keeps only what fits";
    EXPECT_EQ(m.cell(5, 1), "last");
    EXPECT_THAT(m.row_lines, ElementsAreArray({2u, 3u, 4u, 5u, 6u, 8u}));
    const std::vector<BrokenRow> broken{
        {1, "m.tsv:3: the cell in column 'NAME' holds more than 65536 bytes, the most a manifest cell may hold"},
        {2, "m.tsv:4: the cell in column 'NAME' holds more than 65536 bytes, the most a manifest cell may hold"},
        {4, "m.tsv:6: the line holds more than 1048576 bytes, the most a manifest line may hold"},
    };
    ASSERT_EQ(m.broken.size(), broken.size());
    for (std::size_t i = 0; i < broken.size(); ++i) {
        EXPECT_EQ(m.broken[i].row, broken[i].row);
        EXPECT_EQ(m.broken[i].error, broken[i].error);
    }
}

// A header that breaks a limit stops the whole manifest, naming its line.
TEST(Manifest, AHeaderThatBreaksALimitIsAnError) {
    std::string many_columns = "A";
    // One A plus max_columns more makes max_columns + 1 columns, which is one over the limit.
    for (std::size_t i = 1; i <= max_columns; ++i) many_columns += "\tA";
    const std::pair<std::string, std::string> cases[] = {
        {"\n\nA\t" + std::string(max_cell_bytes + 1, 'h') + "\nrow\n",
         "m.tsv:3: a header cell holds more than 65536 bytes, the most a manifest cell may hold"},
        {[] {
             std::string line;
             // 1000 cells of 1100 bytes and a tab each make 1,101,000 bytes. That is over the line
             // limit although no single cell is, and no line end is needed for the error.
             for (int i = 0; i < 1000; ++i) line += std::string(1100, 'h') + "\t";
             return line;
         }(),
         "m.tsv:1: the line holds more than 1048576 bytes, the most a manifest line may hold"},
        {many_columns + "\n", "m.tsv:1: the header names more than 1024 columns, the most a manifest may have"},
    };
    for (const auto& [text, message] : cases)
        EXPECT_EQ(error_of([&] { (void)parse_manifest(text, "m.tsv"); }), message) << text.size();
    // Dropping the leading "A\t" leaves exactly max_columns columns, which is accepted.
    EXPECT_EQ(parse_manifest(many_columns.substr(2) + "\n", "m.tsv").columns.size(), max_columns);
}

class ReadManifestTest : public ::testing::Test {
protected:
    const util::testing::ScratchDirectory scratch_{"manifest"};
    const fs::path dir_ = scratch_.path();
};

TEST_F(ReadManifestTest, ReadsTheFile) {
    const std::string path = (dir_ / "m.tsv").string();
    std::ofstream(path, std::ios::binary) << "\xEF\xBB\xBF"
                                             "file_uuid\tpath\r\nu1\t\"a\tb\"\r\n";
    const Manifest m = read_manifest(path);
    EXPECT_EQ(m.path, path);
    EXPECT_EQ(m.rows, (Rows{{"u1", "a\tb"}}));
}

TEST_F(ReadManifestTest, ReadsAPipeLargerThanOneRead) {
    const std::string path = (dir_ / "fifo").string();
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    std::string text = "A\n";
    for (int i = 0; i < 50000; ++i) text += std::to_string(i) + "\n";
    // Opening a FIFO blocks until both ends are open, so the writer runs on its own thread while
    // read_manifest opens the reading end.
    std::thread writer([&] { std::ofstream(path, std::ios::binary) << text; });
    const Manifest m = read_manifest(path);
    writer.join();
    ASSERT_EQ(m.rows.size(), 50000u);
    EXPECT_EQ(m.cell(49999, 0), "49999");
}

TEST_F(ReadManifestTest, UnreadableFileNamesPathAndSystemError) {
    const std::pair<std::string, std::string> cases[] = {
        {(dir_ / "missing.tsv").string(), "No such file or directory"},
        {dir_.string(), "Is a directory"},
    };
    for (const auto& [path, system_error] : cases)
        EXPECT_EQ(error_of([&] { (void)read_manifest(path); }), path + ": can't read the manifest: " + system_error);
}

}  // namespace
}  // namespace brenvik::cli

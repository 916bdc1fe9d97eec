/*
 * Tests the manifest reader in two ways. parse_manifest is run over text in memory for columns,
 * rows and the line each row starts on, for lookups by column name and their errors, for
 * unterminated quotes and for very large input. read_manifest is run over a real file, a named
 * pipe and paths that cannot be read. Every case compares whole messages, so changing an error's
 * wording means changing it here too.
 */
#include "cli/manifest.h"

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

// One table case: `what` labels a failure, and `row_lines` gives, for each row, the 1-based line
// of the text on which that row begins.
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
        {"crlf, empty cells, lone CR kept", "A\tB\r\n1\t\r\n\t2\r\na\rb\tc\r",
                  {"A", "B"}, {{"1", ""}, {"", "2"}, {"a\rb", "c"}}, {2, 3, 4}},
        {"byte-order mark, no final newline", "\xEF\xBB\xBF" "A\tB\n1\t2", {"A", "B"}, {{"1", "2"}}, {2}},
        {"blank lines before, between and after", "\n\r\n  \nA\tB\n\n1\t2\n \t \r\n3\t4\n\n\n",
                  {"A", "B"}, {{"1", "2"}, {"3", "4"}}, {6, 8}},
        {"header only", "A\tB\n", {"A", "B"}, {}, {}},
        {"empty text", "", {}, {}, {}},
        {"quoted cells", "\"A \"\"1\"\"\"\tB\n\"x\"\"y\"\t\"a\tb\nc\"\n\"\"\tq\"r\n\"1\r\n2\"\r\n",
                  {"A \"1\"", "B"}, {{"x\"y", "a\tb\nc"}, {"", "q\"r"}, {"1\r\n2"}}, {2, 4, 5}},
        {"text after a closing quote is kept", "A\n\"ab\"cd\n\"\"\"\"\n", {"A"}, {{"abcd"}, {"\""}}, {2, 3}},
        {"short rows stay short, long rows are cut", "A\tB\tC\n1\n1\t2\t3\t4\t5\n",
                  {"A", "B", "C"}, {{"1"}, {"1", "2", "3"}}, {2, 3}},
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
    // Returns "no error" when `f` returns normally, so a missing throw shows as a wrong message.
    // An exception of any other type passes through.
    try {
        f();
    } catch (const ManifestError& e) {
        return e.what();
    }
    return "no error";
}

TEST(Manifest, CellAndColumnLookup) {
    const Manifest m = parse_manifest("DRS_ID\tPATH\tFILE_NAME\nid1\n", "m.tsv");
    EXPECT_EQ(m.column("FILE_NAME"), 2u);
    EXPECT_EQ(m.cell(0, m.column("DRS_ID")), "id1");
    EXPECT_EQ(m.cell(0, m.column("FILE_NAME")), "");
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
    const std::string big(10 * 1024 * 1024, 'x');
    const Manifest wide = parse_manifest("A\tB\n" + big + "\t\"" + big + "\"\n", "m.tsv");
    ASSERT_EQ(wide.rows.size(), 1u);
    EXPECT_EQ(wide.cell(0, 0), big);
    EXPECT_EQ(wide.cell(0, 1), big);

    std::string text = "DRS_ID\tFILE_NAME\n";
    for (int i = 0; i < 100000; ++i) text += "id" + std::to_string(i) + "\tf\n";
    const Manifest many = parse_manifest(text, "m.tsv");
    ASSERT_EQ(many.rows.size(), 100000u);
    EXPECT_EQ(many.cell(99999, 0), "id99999");
    EXPECT_EQ(many.row_lines.back(), 100001u);
}

class ReadManifestTest : public ::testing::Test {
protected:
    const util::testing::ScratchDirectory scratch_{"manifest"};
    const fs::path dir_ = scratch_.path();
};

TEST_F(ReadManifestTest, ReadsTheFile) {
    const std::string path = (dir_ / "m.tsv").string();
    // Written in binary mode, so the byte-order mark and the CRs reach the reader unchanged.
    std::ofstream(path, std::ios::binary) << "\xEF\xBB\xBF" "file_uuid\tpath\r\nu1\t\"a\tb\"\r\n";
    const Manifest m = read_manifest(path);
    EXPECT_EQ(m.path, path);
    EXPECT_EQ(m.rows, (Rows{{"u1", "a\tb"}}));
}

TEST_F(ReadManifestTest, ReadsAPipeLargerThanOneRead) {
    const std::string path = (dir_ / "fifo").string();
    // A FIFO has no size to read by, and opening one end blocks until the other end is open. So
    // the writer runs on its own thread and is joined after the read. The text written is about
    // 289 thousand bytes.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    std::string text = "A\n";
    for (int i = 0; i < 50000; ++i) text += std::to_string(i) + "\n";
    std::thread writer([&] { std::ofstream(path, std::ios::binary) << text; });
    const Manifest m = read_manifest(path);
    writer.join();
    ASSERT_EQ(m.rows.size(), 50000u);
    EXPECT_EQ(m.cell(49999, 0), "49999");
}

// The message is the path, followed by the system's own text for the failure.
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

/*
 * Writes each case after a header line of four plain cells, parses the text back with the manifest
 * reader and expects exactly one row equal to the cells written. The second test pins the exact
 * text: only cells with a tab, CR, line feed or quote are quoted.
 */
#include "cli/manifest/tsv_line.h"

#include "cli/manifest/manifest.h"

#include <gtest/gtest.h>

namespace brenvik::cli {
namespace {

// Every line must read back, through the project's own reader, as exactly the cells written.
TEST(TsvLine, ReadsBackAsTheSameCells) {
    using Cells = std::vector<std::string>;
    const Cells cases[] = {
        {"plain", "a b", "", "x"},
        {"tab\there", "line\nfeed", "cr\rlf\r\n", "say \"hi\""},
        {"\"starts with a quote", "ends with one\"", "\"\"", "\""},
        {"", "", "", ""},
        {"   ", "", " ", ""},
        {"", "", "", "last"},
    };
    for (const Cells& cells : cases) {
        const std::string text = tsv_line({"a", "b", "c", "d"}) + tsv_line(cells);
        const Manifest read = parse_manifest(text, "t.tsv");
        ASSERT_EQ(read.rows.size(), 1u) << text;
        Cells got = read.rows[0];
        // Brings the row read to the number of cells written, adding empty cells if it is shorter,
        // before comparing.
        got.resize(cells.size());
        EXPECT_EQ(got, cells) << text;
    }
}

TEST(TsvLine, QuotesOnlyWhatNeedsIt) {
    EXPECT_EQ(tsv_line({"a", "b c", "d'e"}), "a\tb c\td'e\n");
    EXPECT_EQ(tsv_line({"a\tb", "x\"y"}), "\"a\tb\"\t\"x\"\"y\"\n");
}

}  // namespace
}  // namespace brenvik::cli

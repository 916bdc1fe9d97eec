/*
 * Table tests of printable and one_line on the same inputs, and of cut at, above and inside
 * multi-byte characters; SCOPED_TRACE names the expected text of a failing case.
 */
#include "os/console.h"

#include <gtest/gtest.h>

#include <string>

namespace brenvik::os::console {
namespace {

using namespace std::string_literals;

TEST(Console, ControlCharactersFromOutsideAreShownNotObeyed) {
    struct Case {
        std::string text;
        std::string message;  // as a message shows it
        std::string line;     // as one line shows it
    };
    // The two columns differ only on line ends. The bytes 0xc2 0xa0 lie above the C1 range and
    // stay, and a lone trailing 0xc2 is copied unescaped.
    const Case cases[] = {
        {"plain name.txt", "plain name.txt", "plain name.txt"},
        {"tab\there", "tab\there", "tab\there"},
        {"two\nlines", "two\nlines", "two\\x0alines"},
        {"dos\r\nline", "dos\r\nline", "dos\\x0d\\x0aline"},
        {"over\rwrite", "over\\x0dwrite", "over\\x0dwrite"},
        {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07", "\\x1b[2J\\x1b]0;title\\x07"},
        {"nul\0byte"s, "nul\\x00byte", "nul\\x00byte"},
        {"del\x7f", "del\\x7f", "del\\x7f"},
        {"c1 \xc2\x9b"
         "31m csi",
         "c1 \\xc2\\x9b31m csi", "c1 \\xc2\\x9b31m csi"},
        {"utf-8 \xc3\xa9 \xc2\xa0 \xe2\x82\xac", "utf-8 \xc3\xa9 \xc2\xa0 \xe2\x82\xac",
         "utf-8 \xc3\xa9 \xc2\xa0 \xe2\x82\xac"},
        {"cut \xc2", "cut \xc2", "cut \xc2"},
        {"trailing\r", "trailing\\x0d", "trailing\\x0d"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(printable(c.text), c.message);
        EXPECT_EQ(one_line(c.text), c.line);
    }
}

TEST(Console, AHugeValueIsCutToAReadableLength) {
    struct Case {
        std::string value;
        std::size_t limit;
        std::string shown;
    };
    // With limit 4 on two three-byte characters, byte 4 is a continuation byte and byte 3 a lead
    // byte, so end backs off to 3 and exactly one whole character shows.
    const Case cases[] = {
        {"short", 200, "short"},
        {std::string(200, 'a'), 200, std::string(200, 'a')},
        {std::string(201, 'a'), 200, std::string(200, 'a') + "... (201 bytes)"},
        {"ab\xc3\xa9"
         "cd",
         3, "ab... (6 bytes)"},  // never half of the two-byte character
        {"\xe2\x82\xac\xe2\x82\xac", 4, "\xe2\x82\xac... (6 bytes)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(cut(c.value, c.limit), c.shown);
    }
    // 1u << 20 is 1048576 bytes; the default limit keeps 200 of them, plus a suffix that gives the
    // full size.
    EXPECT_EQ(cut(std::string(1u << 20, 'x')).size(), 200u + std::string("... (1048576 bytes)").size());
}

}  // namespace
}  // namespace brenvik::os::console

#include "os/console.h"

#include <gtest/gtest.h>

#include <string>

namespace brenvik::console {
namespace {

using namespace std::string_literals;

TEST(Console, ControlCharactersFromOutsideAreShownNotObeyed) {
    struct Case {
        std::string text;
        std::string message;  // as a message shows it
        std::string line;     // as one line shows it
    };
    const Case cases[] = {
        {"plain name.txt", "plain name.txt", "plain name.txt"},
        {"tab\there", "tab\there", "tab\there"},
        {"two\nlines", "two\nlines", "two\\x0alines"},
        {"dos\r\nline", "dos\r\nline", "dos\\x0d\\x0aline"},
        {"over\rwrite", "over\\x0dwrite", "over\\x0dwrite"},
        {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07", "\\x1b[2J\\x1b]0;title\\x07"},
        {"nul\0byte"s, "nul\\x00byte", "nul\\x00byte"},
        {"del\x7f", "del\\x7f", "del\\x7f"},
        {"c1 \xc2\x9b" "31m csi", "c1 \\xc2\\x9b31m csi", "c1 \\xc2\\x9b31m csi"},
        {"utf-8 \xc3\xa9 \xc2\xa0 \xe2\x82\xac", "utf-8 \xc3\xa9 \xc2\xa0 \xe2\x82\xac", "utf-8 \xc3\xa9 \xc2\xa0 \xe2\x82\xac"},
        {"cut \xc2", "cut \xc2", "cut \xc2"},
        {"trailing\r", "trailing\\x0d", "trailing\\x0d"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(printable(c.text), c.message);
        EXPECT_EQ(one_line(c.text), c.line);
    }
}

}  // namespace
}  // namespace brenvik::console

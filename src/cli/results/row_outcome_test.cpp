/*
 * Checks that encode and decode_row_outcome round-trip empty digests, absent sizes, sizes over 32
 * bits, and errors holding spaces, newlines and a trailing space. It also checks that malformed
 * text throws, and it checks status names and is_left.
 */
#include "cli/results/row_outcome.h"

#include <gtest/gtest.h>

namespace brenvik::cli {
namespace {

TEST(RowOutcome, TravelsInAFrameAsItWasHandedBack) {
    const RowOutcome outcomes[] = {
        {RowStatus::fetched, 1024, "0cc175b9c0f1b6a831c399e269772661"},
        {RowStatus::skipped, 0, ""},
        {RowStatus::mismatch, std::nullopt, "d41d8cd98f00b204e9800998ecf8427e"},
        {RowStatus::fetched, 5'000'000'000ull, ""},
        {RowStatus::mismatch, 9, "cd", "checksum mismatch: expected ab, got cd; 'a b' was left as it was"},
        {RowStatus::failed, std::nullopt, "", "boom\nwith a second line "},
    };
    for (const RowOutcome& outcome : outcomes) {
        const RowOutcome back = decode_row_outcome(encode(outcome));
        EXPECT_EQ(back.status, outcome.status);
        EXPECT_EQ(back.bytes, outcome.bytes);
        EXPECT_EQ(back.md5, outcome.md5);
        EXPECT_EQ(back.error, outcome.error);
    }
    // In order, these fail on: no space, no second space, status 9 out of range, a size that is
    // not a number, only two fields, and a status that is not a number.
    for (const char* bad : {"", "1", "9 1 x", "1 x y", "1 12", "a 1 x"}) {
        EXPECT_THROW((void)decode_row_outcome(bad), std::invalid_argument) << bad;
    }
}

TEST(RowStatus, NamesAndWhatIsLeft) {
    EXPECT_EQ(status_name(RowStatus::not_started), "not_started");
    EXPECT_EQ(status_name(RowStatus::interrupted), "interrupted");
    EXPECT_FALSE(is_left(RowStatus::fetched));
    EXPECT_FALSE(is_left(RowStatus::skipped));
    for (const RowStatus s : {RowStatus::failed, RowStatus::mismatch, RowStatus::interrupted, RowStatus::not_started})
        EXPECT_TRUE(is_left(s));
}

}  // namespace
}  // namespace brenvik::cli

/*
 * Tests that a RowFileNote survives encode and decode, that malformed text is refused, that only
 * the last note of a row is taken and only once, and that status_name and is_left give the
 * expected answers.
 */
#include "cli/record/row_outcome.h"

#include <gtest/gtest.h>

namespace brenvik::cli {
namespace {

TEST(RowFileNote, TravelsInAFrameAsItWasNoted) {
    const RowFileNote notes[] = {
        {RowStatus::fetched, 1024, "0cc175b9c0f1b6a831c399e269772661"},
        {RowStatus::skipped, 0, ""},
        {RowStatus::mismatch, std::nullopt, "d41d8cd98f00b204e9800998ecf8427e"},
        {RowStatus::fetched, 5'000'000'000ull, ""},
    };
    for (const RowFileNote& note : notes) {
        const RowFileNote back = decode_row_file_note(encode(note));
        EXPECT_EQ(back.status, note.status);
        EXPECT_EQ(back.bytes, note.bytes);
        EXPECT_EQ(back.md5, note.md5);
    }
    // "" and "1" have no spaces, "9 1 x" has a status past the last name, "1 x y" has a
    // non-numeric size, "1 12" lacks the md5 field's space, and "a 1 x" has a non-numeric status.
    for (const char* bad : {"", "1", "9 1 x", "1 x y", "1 12", "a 1 x"}) {
        EXPECT_THROW((void)decode_row_file_note(bad), std::invalid_argument) << bad;
    }
}

TEST(RowFileNote, TheLastNoteOfARowIsTakenOnce) {
    note_row_file({RowStatus::fetched, 1, ""});
    // The second note replaces the first, so mismatch is what gets taken.
    note_row_file({RowStatus::mismatch, 2, "ab"});
    const auto taken = take_row_file_note();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->status, RowStatus::mismatch);
    EXPECT_FALSE(take_row_file_note());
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

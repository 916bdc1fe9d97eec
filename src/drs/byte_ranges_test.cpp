/*
 * Tests RangeSet. A parameterised suite pushes lists of ranges through add and compares the result
 * with the expected merged list. One further test walks a single set through prefix_end, covered,
 * missing and below as ranges are added.
 */
#include "drs/byte_ranges.h"

#include <gtest/gtest.h>

namespace brenvik::drs {
namespace {

struct AddCase {
    const char* what;
    std::vector<ByteRange> added;
    std::vector<ByteRange> expected;
};

class RangeSetAdd : public ::testing::TestWithParam<AddCase> {};

TEST_P(RangeSetAdd, KeepsSortedDisjointRangesThatNeverTouch) {
    RangeSet set;
    for (const ByteRange& r : GetParam().added) set.add(r);
    EXPECT_EQ(set.ranges(), GetParam().expected) << GetParam().what;
}

// Each case names its situation. The expected lists must be sorted, disjoint and non-touching,
// because ranges() is compared element by element.
INSTANTIATE_TEST_SUITE_P(
    Cases, RangeSetAdd,
    ::testing::Values(AddCase{"empty range", {{5, 5}, {7, 3}}, {}},
                      AddCase{"apart, out of order", {{20, 30}, {0, 10}}, {{0, 10}, {20, 30}}},
                      AddCase{"touching merge", {{0, 10}, {10, 20}}, {{0, 20}}},
                      AddCase{"touching from the left", {{10, 20}, {0, 10}}, {{0, 20}}},
                      AddCase{"bridging several", {{0, 5}, {10, 15}, {20, 25}, {4, 21}}, {{0, 25}}},
                      AddCase{"inside one", {{0, 100}, {10, 20}}, {{0, 100}}},
                      AddCase{"overlapping the end", {{0, 10}, {30, 40}, {35, 50}}, {{0, 10}, {30, 50}}},
                      AddCase{"between, untouched", {{0, 10}, {30, 40}, {15, 20}}, {{0, 10}, {15, 20}, {30, 40}}}));

TEST(RangeSet, PrefixMissingAndCovered) {
    RangeSet set;
    EXPECT_EQ(set.prefix_end(), 0u);
    EXPECT_EQ(set.missing(10), (std::vector<ByteRange>{{0, 10}}));
    set.add({4, 6});
    EXPECT_EQ(set.prefix_end(), 0u);
    set.add({0, 2});
    set.add({8, 12});
    EXPECT_EQ(set.prefix_end(), 2u);
    // 8 is the sum of {0, 2} (2 bytes), {4, 6} (2 bytes) and {8, 12} (4 bytes).
    EXPECT_EQ(set.covered(), 8u);
    // {8, 12} reaches past 10, so nothing is missing after 8.
    EXPECT_EQ(set.missing(10), (std::vector<ByteRange>{{2, 4}, {6, 8}}));
    EXPECT_EQ(set.missing(20), (std::vector<ByteRange>{{2, 4}, {6, 8}, {12, 20}}));
    // below(5) cuts {4, 6} to {4, 5} and drops {8, 12}.
    EXPECT_EQ(set.below(5).ranges(), (std::vector<ByteRange>{{0, 2}, {4, 5}}));
    EXPECT_TRUE(set.below(0).empty());
}

}  // namespace
}  // namespace brenvik::drs

/*
 * Checks judge_leftover against a table of leftovers. Each case gives a mark, the file's size, the
 * total and the way of fetching, and expects the verdict's kind and the exact ranges kept.
 */
#include "drs/resume_policy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace brenvik::drs {
namespace {

// A mark without segmented_total stands for a file written from its first byte; its done ranges
// count only when segmented_total is set.
PartMark mark_of(const std::string& validator, std::optional<std::uint64_t> segmented_total = std::nullopt,
                 const std::vector<ByteRange>& done = {}) {
    PartMark mark;
    mark.kind = PartMark::Kind::names;
    mark.validator = validator;
    mark.segmented_total = segmented_total;
    for (const ByteRange& r : done) mark.done.add(r);
    return mark;
}

// Every way a leftover is judged, both ways of fetching the rest: what is kept, and what becomes
// of what is not.
TEST(ResumePolicy, ALeftoverIsKeptOnlyWhereItCanBeToldAndContinued) {
    using Kind = Verdict::Kind;
    // A strong ETag. The weak "W/" one cannot serve if_range, so all of a file fetched in order is
    // removed with it. The in-ranges path never asks if_range and still resumes.
    const std::string strong = "\"v1\"";
    struct Case {
        const char* what;
        PartMark mark;
        std::uint64_t size;
        std::optional<std::uint64_t> total;
        Resume how;
        Kind kind;
        std::vector<ByteRange> kept;
    };
    // Traced: "ranges only past its end" cuts {6,10} below size 5 to nothing and is left.
    // "segmented, cut short" cuts {10,15} below 12 to {10,12}. "segmented for another total" is
    // resumed in order, where only the prefix {0,4} counts, yet removed in ranges, since 30 is not
    // 20. "all of it, in ranges" is removed because a file written in order must be shorter than
    // its total.
    const Case cases[] = {
        {"no byte", mark_of(strong), 0, 10, Resume::in_order, Kind::leave, {}},
        {"no validator", mark_of(""), 5, 10, Resume::in_order, Kind::leave, {}},
        {"no validator, in ranges", mark_of("", 10, {{0, 5}}), 10, 10, Resume::in_ranges, Kind::leave, {}},
        {"ranges only past its end", mark_of(strong, 10, {{6, 10}}), 5, 10, Resume::in_ranges, Kind::leave, {}},
        {"a beginning", mark_of(strong), 5, 10, Resume::in_order, Kind::resume, {{0, 5}}},
        {"a beginning, total unknown", mark_of(strong), 5, std::nullopt, Resume::in_order, Kind::resume, {{0, 5}}},
        {"all of it, its version known", mark_of(strong), 10, 10, Resume::in_order, Kind::resume, {{0, 10}}},
        {"all of it, a weak ETag", mark_of("W/\"v1\""), 10, 10, Resume::in_order, Kind::remove, {}},
        {"longer than the file", mark_of(strong), 11, 10, Resume::in_order, Kind::remove, {}},
        {"segmented, in order", mark_of(strong, 20, {{0, 4}, {10, 15}}), 20, 20, Resume::in_order, Kind::resume,
         {{0, 4}}},
        {"segmented without a beginning, in order", mark_of(strong, 20, {{10, 15}}), 20, 20, Resume::in_order,
         Kind::remove, {}},
        {"segmented for another total, in order", mark_of(strong, 30, {{0, 4}}), 30, 20, Resume::in_order,
         Kind::resume, {{0, 4}}},
        {"segmented, the whole of it in order", mark_of(strong, 20, {{0, 20}}), 20, 20, Resume::in_order,
         Kind::resume, {{0, 20}}},
        {"a beginning, in ranges", mark_of(strong), 5, 10, Resume::in_ranges, Kind::resume, {{0, 5}}},
        {"all of it, in ranges", mark_of(strong), 10, 10, Resume::in_ranges, Kind::remove, {}},
        {"segmented, in ranges", mark_of(strong, 20, {{0, 4}, {10, 15}}), 20, 20, Resume::in_ranges, Kind::resume,
         {{0, 4}, {10, 15}}},
        {"segmented, cut short", mark_of(strong, 20, {{0, 4}, {10, 15}}), 12, 20, Resume::in_ranges, Kind::resume,
         {{0, 4}, {10, 12}}},
        {"segmented for another total, in ranges", mark_of(strong, 30, {{0, 4}}), 30, 20, Resume::in_ranges,
         Kind::remove, {}},
        // Nothing would be asked of the server: the last byte is, with the version, to confirm it.
        {"segmented, the whole of it in ranges", mark_of(strong, 20, {{0, 20}}), 20, 20, Resume::in_ranges,
         Kind::resume, {{0, 19}}},
        {"segmented, the whole of it in ranges, a weak ETag", mark_of("W/\"v1\"", 20, {{0, 10}, {10, 20}}), 20, 20,
         Resume::in_ranges, Kind::resume, {{0, 19}}},
        {"segmented, longer than the file, in ranges", mark_of(strong, 20, {{0, 4}}), 30, 20, Resume::in_ranges,
         Kind::remove, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case is one call with no shared state, so the order of the table doesn't matter.
        const Verdict verdict = judge_leftover(c.mark, c.size, c.total, c.how);
        EXPECT_EQ(verdict.kind, c.kind);
        // The kept ranges are compared as listed, so the weak-ETag case expects the touching
        // ranges {0,10} and {10,20} to come back as one, cut to {0,19}.
        EXPECT_EQ(verdict.kept.ranges(), c.kept);
    }
}

}  // namespace
}  // namespace brenvik::drs

#include "drs/part_mark.h"

#include "util/test_support.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace brenvik::drs {
namespace {

using util::testing::read_file;
using util::testing::write_file;

const std::string head = "brenvik-cli partial download\n";
const std::string part_line = "part 8 9 1700000000 5\n";
const PartId part{FileId{8, 9}, Birth{1700000000, 5}};

class PartMarkTest : public ::testing::Test {
protected:
    // `text` as a mark of ours: private, as this program makes them.
    PartMark read_text(const std::string& text) {
        write_file(path_, text);
        if (::chmod(path_.c_str(), 0600) != 0) throw std::runtime_error("cannot chmod " + path_);
        return read_mark(path_);
    }

    util::testing::ScratchDirectory scratch_{"mark"};
    std::string path_ = scratch_.str() + "/x.part.state";
};

struct Read {
    PartMark::Kind kind;
    std::optional<PartId> part;  // for a mark that names one
    std::string validator;
    std::optional<std::uint64_t> total;
    std::vector<ByteRange> done;
};

void expect_read(const PartMark& mark, const Read& expected) {
    EXPECT_EQ(mark.kind, expected.kind);
    if (expected.part) {
        EXPECT_EQ(mark.part, *expected.part);
    }
    EXPECT_EQ(mark.validator, expected.validator);
    EXPECT_EQ(mark.segmented_total, expected.total);
    EXPECT_EQ(mark.done.ranges(), expected.done);
}

// What a later run makes of every mark text: those this program writes, those a crash cuts short,
// and those nobody should have written. Only whole lines count, a validator only right after
// the part line, ranges only after the segments line and within its total.
TEST_F(PartMarkTest, EachTextReadsAsItsTable) {
    using Kind = PartMark::Kind;
    const std::string v1 = "validator \"v1\"\n";
    const std::string seg = head + part_line + v1 + "segments 100\n";
    const std::uint64_t max = UINT64_MAX;
    struct Case {
        const char* what;
        std::string text;
        Read read;
    };
    const Case cases[] = {
        // Cut short.
        {"an empty file", "", {Kind::foreign, {}, "", {}, {}}},
        {"a first line cut short", "brenvik-cli partial down", {Kind::foreign, {}, "", {}, {}}},
        {"the first line alone: a claim", head, {Kind::claimed, {}, "", {}, {}}},
        {"a part line cut short", head + "part 8 9 17000", {Kind::claimed, {}, "", {}, {}}},
        {"a validator line cut short", head + part_line + "validator \"v1", {Kind::names, part, "", {}, {}}},
        {"a range line cut short", seg + "done 0 10\ndone 10 2", {Kind::names, part, "\"v1\"", 100, {{0, 10}}}},
        // A mark of a file written from its first byte is never added to: text after its last line is
        // a segmented mark cut short, whose file may hold holes where a beginning seems to be.
        {"a segments line cut short", head + part_line + v1 + "segments 10", {Kind::names, part, "", {}, {}}},
        {"a segments line cut to a word", head + part_line + v1 + "segm", {Kind::names, part, "", {}, {}}},
        // As written.
        {"without a birth time", head + "part 8 9\n", {Kind::names, PartId{FileId{8, 9}, std::nullopt}, "", {}, {}}},
        {"without a validator", head + part_line, {Kind::names, part, "", {}, {}}},
        {"with its validator", head + part_line + v1, {Kind::names, part, "\"v1\"", {}, {}}},
        {"a Last-Modified", head + part_line + "validator Tue, 15 Dec 2026 10:00:00 GMT\n",
         {Kind::names, part, "Tue, 15 Dec 2026 10:00:00 GMT", {}, {}}},
        {"the longest validator", head + part_line + "validator " + std::string(512, 'e') + "\n",
         {Kind::names, part, std::string(512, 'e'), {}, {}}},
        {"segmented", seg + "done 0 10\ndone 20 30\n", {Kind::names, part, "\"v1\"", 100, {{0, 10}, {20, 30}}}},
        {"a birth before 1970", head + "part 8 9 -5 0\n", {Kind::names, PartId{FileId{8, 9}, Birth{-5, 0}}, "", {}, {}}},
        // Nobody's writing.
        {"ranges out of order, overlapping, touching", seg + "done 50 60\ndone 0 10\ndone 5 20\ndone 60 70\n",
         {Kind::names, part, "\"v1\"", 100, {{0, 20}, {50, 70}}}},
        {"a repeated range", seg + "done 0 10\ndone 0 10\n", {Kind::names, part, "\"v1\"", 100, {{0, 10}}}},
        {"a range past the total", seg + "done 90 101\ndone 90 100\n", {Kind::names, part, "\"v1\"", 100, {{90, 100}}}},
        {"a backwards range", seg + "done 30 20\n", {Kind::names, part, "\"v1\"", 100, {}}},
        {"a range before the segments line", head + part_line + v1 + "done 0 10\nsegments 100\n",
         {Kind::names, part, "\"v1\"", 100, {}}},
        {"ranges without a segments line", head + part_line + v1 + "done 0 10\n", {Kind::names, part, "\"v1\"", {}, {}}},
        {"a range line before the first line", "done 0 10\n" + head + part_line, {Kind::foreign, {}, "", {}, {}}},
        {"a second validator", head + part_line + v1 + "validator \"v2\"\n", {Kind::names, part, "\"v1\"", {}, {}}},
        {"a validator after the segments line", head + part_line + "segments 100\n" + v1,
         {Kind::names, part, "", 100, {}}},
        {"a second segments line", seg + "done 0 100\nsegments 50\n", {Kind::names, part, "\"v1\"", 100, {{0, 100}}}},
        {"a validator too long", head + part_line + "validator " + std::string(513, 'e') + "\n",
         {Kind::names, part, "", {}, {}}},
        {"a validator with a control character", head + part_line + "validator \"v\x01\"\n",
         {Kind::names, part, "", {}, {}}},
        {"a line end of two characters", head + part_line + "validator \"v1\"\r\n", {Kind::names, part, "", {}, {}}},
        {"text after the part line's numbers", head + "part 8 9 1700000000 5 x\n", {Kind::claimed, {}, "", {}, {}}},
        {"a birth's nanoseconds past a second", head + "part 8 9 1700000000 1000000000\n",
         {Kind::claimed, {}, "", {}, {}}},
        {"text after the total", seg + "segments 100 x\n", {Kind::names, part, "\"v1\"", 100, {}}},
        {"negative range bounds", seg + "done -1 10\ndone 0 -1\n", {Kind::names, part, "\"v1\"", 100, {}}},
        {"a huge range end", seg + "done 0 99999999999999999999999\n", {Kind::names, part, "\"v1\"", 100, {}}},
        // A number past 64 bits reads as the largest: such a total fits no record's size, and its
        // ranges never go past the partial file's length (see judge_leftover).
        {"a huge total", head + part_line + v1 + "segments 99999999999999999999999\ndone 0 10\n",
         {Kind::names, part, "\"v1\"", max, {{0, 10}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expect_read(read_text(c.text), c.read);
    }
}

// The texts this program writes, byte for byte, and what they read back as.
TEST_F(PartMarkTest, WhatIsWrittenIsReadBack) {
    RangeSet done;
    done.add({20, 30});
    done.add({0, 10});
    const PartId unborn{FileId{8, 9}, std::nullopt};
    struct Case {
        const char* what;
        std::string text;
        std::string written;
        Read read;
    };
    const Case cases[] = {
        {"from the first byte on", mark_text(part, "\"v1\""), head + part_line + "validator \"v1\"\n",
         {PartMark::Kind::names, part, "\"v1\"", {}, {}}},
        {"without a birth time", mark_text(unborn, "\"v1\""), head + "part 8 9\nvalidator \"v1\"\n",
         {PartMark::Kind::names, unborn, "\"v1\"", {}, {}}},
        {"no validator", mark_text(part, ""), head + part_line, {PartMark::Kind::names, part, "", {}, {}}},
        {"a validator not kept", mark_text(part, "two\nlines"), head + part_line,
         {PartMark::Kind::names, part, "", {}, {}}},
        {"a validator too long", mark_text(part, std::string(513, 'e')), head + part_line,
         {PartMark::Kind::names, part, "", {}, {}}},
        {"segmented", segmented_mark_text(part, 100, "\"v1\"", done),
         head + part_line + "validator \"v1\"\nsegments 100\ndone 0 10\ndone 20 30\n",
         {PartMark::Kind::names, part, "\"v1\"", 100, {{0, 10}, {20, 30}}}},
        {"segmented, nothing done", segmented_mark_text(part, 100, "\"v1\"", RangeSet{}),
         head + part_line + "validator \"v1\"\nsegments 100\n", {PartMark::Kind::names, part, "\"v1\"", 100, {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.text, c.written);
        expect_read(read_text(c.text), c.read);
    }
}

// Ranges appended to a segmented mark join those it holds; a mark replaced whole by another file
// gets none.
TEST_F(PartMarkTest, AppendedRangesJoinTheMarksOwn) {
    RangeSet done;
    done.add({0, 10});
    write_file(path_, segmented_mark_text(part, 100, "\"v1\"", done));
    ASSERT_EQ(::chmod(path_.c_str(), 0600), 0);
    const FileId mark = *file_id(path_);
    EXPECT_TRUE(append_done(path_, mark, {{10, 20}, {40, 50}}));
    expect_read(read_mark(path_), {PartMark::Kind::names, part, "\"v1\"", 100, {{0, 20}, {40, 50}}});
    EXPECT_FALSE(append_done(path_, FileId{mark.device, mark.inode + 1}, {{60, 70}}));
    EXPECT_EQ(read_mark(path_).done.ranges(), (std::vector<ByteRange>{{0, 20}, {40, 50}}));
}

// The claim comes before its partial file, holding nothing but the first line; once that file
// exists, one write names it and its validator together.
TEST_F(PartMarkTest, AClaimNamesItsPartialFileAndValidatorInOneWrite) {
    MarkWriter claim(path_);
    expect_read(read_mark(path_), {PartMark::Kind::claimed, {}, "", {}, {}});
    EXPECT_EQ(read_mark(path_).file, claim.id());
    claim.name_part(part, "\"v1\"");
    EXPECT_EQ(read_file(path_), head + part_line + "validator \"v1\"\n");
    const struct stat st = [&] {
        struct stat s {};
        ::stat(path_.c_str(), &s);
        return s;
    }();
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace brenvik::drs

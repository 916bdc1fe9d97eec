#include "drs/part_file.h"

#include "drs/drs_error.h"
#include "util/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>


namespace brenvik::drs {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using util::testing::read_file;
using util::testing::write_file;

std::vector<std::string> names_in(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

void write(PartFile& part, const std::string& bytes) { part.write(bytes.data(), bytes.size()); }

// A name the file system takes must be fetchable, even when "<name>.part" would be one too long.
TEST(PartFile, EveryNameUpToTheLimitGetsAPartFileOfItsOwn) {
    const util::testing::ScratchDirectory scratch("part-long");
    for (const std::size_t length : {1u, 250u, 251u, 254u, 255u}) {
        SCOPED_TRACE(length);
        const fs::path dir = scratch.path() / std::to_string(length);
        fs::create_directories(dir);
        const std::string a = std::string(length - 1, 'n') + "a";
        const std::string b = std::string(length - 1, 'n') + "b";  // shares all but its last byte with a
        PartFile part_a((dir / a).string());
        PartFile part_b((dir / b).string());
        EXPECT_NE(part_a.path(), part_b.path());
        for (const PartFile* part : {&part_a, &part_b}) {
            const std::string name = fs::path(part->path()).filename().string();
            EXPECT_LE(name.size(), 255u);
            EXPECT_THAT(name, ::testing::EndsWith(".part"));
            if (length <= 250) {
                EXPECT_EQ(part->path(), (dir / (part == &part_a ? a : b)).string() + ".part");
            }
        }
        write(part_a, "bytes of a");
        write(part_b, "bytes of b");
        part_a.commit();
        part_b.commit();
        EXPECT_EQ(read_file(dir / a), "bytes of a");
        EXPECT_EQ(read_file(dir / b), "bytes of b");
        EXPECT_EQ(names_in(dir), (std::vector<std::string>{a, b}));
    }
}

TEST(PartFile, ALongNameFindsItsOwnLeftoverPartFileAgain) {
    const util::testing::ScratchDirectory scratch("part-leftover");
    const std::string target = (scratch.path() / std::string(255, 'x')).string();
    std::string first_path;
    {
        PartFile first(target);
        write(first, "half");
        first_path = first.path();
    }  // not committed: the .part file stays
    PartFile second(target);
    EXPECT_EQ(second.path(), first_path);
    write(second, "whole");
    second.commit();
    EXPECT_EQ(read_file(target), "whole");
    EXPECT_EQ(names_in(scratch.path()), (std::vector<std::string>{std::string(255, 'x')}));
}

// Two downloads of one target at once: the one whose .part file was replaced must not rename
// the other's unfinished file over the target, nor call its own bytes delivered.
TEST(PartFile, ADownloadWhosePartFileWasReplacedLeavesTheTargetAlone) {
    const util::testing::ScratchDirectory scratch("part-twice");
    const fs::path target = scratch.path() / "same.txt";
    write_file(target, "old");
    PartFile first(target.string());
    write(first, "first, complete");
    PartFile second(target.string());  // removes the first's .part and makes its own
    write(second, "second, half");
    try {
        first.commit();
        ADD_FAILURE() << "the replaced download was committed";
    } catch (const DrsError& e) {
        EXPECT_THAT(e.what(), HasSubstr("'" + target.string() + ".part' was replaced by another download"));
    }
    EXPECT_EQ(read_file(target), "old");
    EXPECT_EQ(read_file(target.string() + ".part"), "second, half");
    write(second, ", now whole");
    second.commit();
    EXPECT_EQ(read_file(target), "second, half, now whole");
}

}  // namespace
}  // namespace brenvik::drs

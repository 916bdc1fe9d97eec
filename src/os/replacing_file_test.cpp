/*
 * Tests ReplacingFile in a real scratch directory. Before commit() the target keeps its old bytes,
 * and the directory holds the target plus one temporary. After commit() only the target remains,
 * holding the new bytes. A file dropped without commit() leaves the directory empty. A target in a
 * missing directory fails in the constructor, with its path and the strerror text.
 */
#include "os/replacing_file.h"

#include "util/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace brenvik::os {
namespace {

namespace fs = std::filesystem;
using util::testing::read_file;

// Counts every entry of `dir`, temporary files included, so a test can tell whether a temporary is
// still there, renamed away or removed.
std::size_t entries(const fs::path& dir) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(ReplacingFile, TheTargetChangesOnlyAtCommitAndWhole) {
    const util::testing::ScratchDirectory dir("replacing");
    const std::string target = (dir.path() / "list.tsv").string();
    {
        std::FILE* old = std::fopen(target.c_str(), "w");
        std::fputs("old\n", old);
        std::fclose(old);
    }
    ReplacingFile file(target);
    file.write("new ");
    file.write("text\n");
    EXPECT_EQ(read_file(target), "old\n");
    EXPECT_EQ(entries(dir.path()), 2u);
    file.commit();
    EXPECT_EQ(read_file(target), "new text\n");
    EXPECT_EQ(entries(dir.path()), 1u);
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::owner_read, fs::perms::owner_read);
}

TEST(ReplacingFile, OneDroppedBeforeCommitLeavesNothingBehind) {
    const util::testing::ScratchDirectory dir("replacing");
    {
        ReplacingFile file((dir.path() / "list.tsv").string());
        file.write("half");
    }
    EXPECT_EQ(entries(dir.path()), 0u);
}

TEST(ReplacingFile, APlaceThatCantBeWrittenIsRefusedAtOnceNamingIt) {
    const util::testing::ScratchDirectory dir("replacing");
    const std::string missing = (dir.path() / "no" / "list.tsv").string();
    EXPECT_EQ(util::testing::error_of<std::runtime_error>([&] { ReplacingFile file(missing); }),
              "'" + missing + "' can't be written: No such file or directory");
}

}  // namespace
}  // namespace brenvik::os

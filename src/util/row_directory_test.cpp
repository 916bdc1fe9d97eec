/*
 * Runs create_path_directory and remote_directory_part in a scratch directory named after the
 * process id, which is made current for each test. Results are compared with base(), the scratch
 * path with its links resolved. The cases cover the textual join, links followed before "..",
 * refusals of ".." and NUL, mkdir failures printed on the console, and processes creating one tree
 * together.
 */
#include "util/row_directory.h"

#include "util/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

namespace brenvik::util {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::error_of;
using ::testing::HasSubstr;

// Runs each test inside a scratch directory, so relative output directories resolve there: the
// same one for every test of the process, made empty for each, since a run's working directory
// never changes and the output directory's absolute form is worked out once per process.
class RowDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        previous_ = fs::current_path();
        // Removing the directory first clears what a test that died before TearDown left behind,
        // so the fs::exists checks see only this test's work.
        fs::remove_all(work());
        fs::create_directories(work());
        fs::current_path(work());
    }
    void TearDown() override {
        // The working directory is restored before the scratch directory is removed, so the
        // process never sits in a removed directory.
        fs::current_path(previous_);
        fs::remove_all(work());
    }

    static fs::path work() { return fs::temp_directory_path() / ("brenvik-rowdir-" + std::to_string(::getpid())); }
    // create_path_directory resolves links, and the temporary directory's path may pass through
    // one. fs::canonical needs the path to exist, so base() works only between SetUp and TearDown.
    std::string base() const { return fs::canonical(work()).string(); }

    fs::path previous_;
};

struct Case {
    std::string output_directory;
    std::string file_path;
    std::string expected;  // after "<scratch>/"
};

TEST_F(RowDirectoryTest, JoinsAbsoluteOutputDirectoryAndDirectoryPart) {
    fs::create_directories("real/deep");
    // The link has an absolute target, so "link/../up" goes through real/deep and lands on
    // real/up.
    fs::create_symlink(base() + "/real/deep", "link");
    // The remote part is joined as text. "a.txt" has the directory part ".", giving "out/.", and
    // the rooted "/s1/r/a.txt" keeps its slash, giving "out//s1/r". Slashes and dots in the output
    // directory itself are normalised away.
    const Case cases[] = {
        {"out", "a.txt", "out/."},
        {"out", "/s1/r/a.txt", "out//s1/r"},
        {"out", "/a.txt", "out//"},
        {"out", "s1/r/", "out/s1"},
        {"out", "./a.txt", "out/."},
        {"out", "./s1/./r/a.txt", "out/s1/r"},
        {"out", "s1//r///a.txt", "out/s1/r"},
        {"out", "//s1//r//a.txt", "out//s1/r"},
        {"out/", "a.txt", "out/."},
        {"./out//sub/", "x/a.txt", "out/sub/x"},
        {"out/../other", "x/a.txt", "other/x"},
        // ".." after a symbolic link goes up from where the link points.
        {"link/../up", "a.txt", "real/up/."},
        {"link", "b/a.txt", "real/deep/b"},
        {base(), "q/a.txt", "q"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output_directory + " + " + c.file_path);
        const auto got = create_path_directory(c.output_directory, c.file_path);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, base() + "/" + c.expected);
        EXPECT_TRUE(fs::is_directory(*got));
    }
}

TEST_F(RowDirectoryTest, AnExistingDirectoryIsReturnedAsItIs) {
    fs::create_directories("out/s1/r");
    EXPECT_EQ(create_path_directory("out", "/s1/r/a.txt"), base() + "/out//s1/r");
}

TEST_F(RowDirectoryTest, RefusesParentComponentsAndCreatesNothing) {
    for (const char* path : {"../x/a.txt", "a/../../b.txt", "/s1/../a.txt", "s1/../r/a.txt", "..//x/a.txt"}) {
        SCOPED_TRACE(path);
        EXPECT_THAT(error_of<PathError>([&] { create_path_directory("out", path); }),
                    HasSubstr(std::string("'") + path + "'"));
        // The refusal comes before any mkdir, so nothing is created.
        EXPECT_FALSE(fs::exists("out"));
        EXPECT_FALSE(fs::exists("x"));
    }
}

TEST_F(RowDirectoryTest, RefusesNulCharacters) {
    EXPECT_THROW(create_path_directory("out", std::string("a\0b/c.txt", 9)), PathError);
    EXPECT_THROW(create_path_directory(std::string("o\0ut", 4), "a/b.txt"), PathError);
    // A NUL passed to a system call would end the name there, so "o" would be made.
    EXPECT_FALSE(fs::exists("o"));
}

TEST_F(RowDirectoryTest, ReportsADirectoryThatCantBeCreated) {
    std::ofstream("file") << "x";
    fs::create_directories("out");
    std::ofstream("out/a.txt") << "x";
    struct Failure {
        const char* output_directory;
        const char* file_path;
        std::string message;
    };
    // Messages name the normalised path: "x//a.txt" shows as ".../file/sub/x" and fails because
    // "file" is a regular file. "/a.txt/b" needs out/a.txt, which exists as a file.
    const Failure failures[] = {
        {"file/sub", "x//a.txt", "Error creating directory '" + base() + "/file/sub/x' (mkdir: Not a directory)"},
        {"out", "/a.txt/b", "Error creating directory '" + base() + "/out/a.txt' (mkdir: File exists)"},
    };
    for (const Failure& f : failures) {
        // A fresh capture for each case, so each expects exactly one message.
        testing::ConsoleCapture console;
        EXPECT_EQ(create_path_directory(f.output_directory, f.file_path), std::nullopt);
        EXPECT_THAT(console.out, ElementsAre(f.message));
    }
}

TEST_F(RowDirectoryTest, ProcessesCreatingTheSameTreeDoNotFail) {
    constexpr int processes = 4;
    constexpr int trees = 40;
    pid_t children[processes];
    for (pid_t& child : children) {
        child = ::fork();
        ASSERT_GE(child, 0);
        // Each child makes the same 40 trees, so a parent made by a sibling between a failed mkdir
        // and the retry must count as success. A child ends with _exit so that it never runs
        // TearDown, which would remove the scratch directory its siblings still use.
        if (child == 0) {
            bool ok = true;
            for (int t = 0; t < trees; ++t) {
                const std::string path = "/t" + std::to_string(t) + "/a/b/c/d/e/f.txt";
                ok = ok && create_path_directory("shared/root", path).has_value();
            }
            ::_exit(ok ? 0 : 1);
        }
    }
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // t39 is the last tree each child makes.
    EXPECT_TRUE(fs::is_directory("shared/root/t39/a/b/c/d/e"));
}

TEST(RemoteDirectoryPart, DropsDotsAndSlashes) {
    EXPECT_EQ(remote_directory_part("a.txt"), ".");
    EXPECT_EQ(remote_directory_part(""), ".");
    EXPECT_EQ(remote_directory_part("./"), ".");
    // A rooted path with no components keeps only its root.
    EXPECT_EQ(remote_directory_part("/"), "/");
    EXPECT_EQ(remote_directory_part("/a.txt"), "/");
    EXPECT_EQ(remote_directory_part("a/b/"), "a");
    // Only the directory part matters: a last component ".." is not a directory of the row.
    EXPECT_EQ(remote_directory_part("a/.."), "a");
}

}  // namespace
}  // namespace brenvik::util

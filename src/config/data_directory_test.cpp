/*
 * Tests how find_data_directory reads BRENVIK_DATA_DIR. Absolute and relative values both yield
 * the absolute directory, and empty, missing or non-directory values raise a ConfigError whose
 * message names the variable. DataDirVariable keeps the variable set only for the scope that holds
 * it.
 */
#include "config/config.h"

#include "util/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace brenvik::config {
namespace {

namespace fs = std::filesystem;

// BRENVIK_DATA_DIR set for one test and unset again.
class DataDirVariable {
public:
    // The overwrite flag 1 replaces a value left by an earlier case.
    explicit DataDirVariable(const std::string& value) { ::setenv("BRENVIK_DATA_DIR", value.c_str(), 1); }
    // Unsets rather than restores, so code after the scope sees no variable at all.
    ~DataDirVariable() { ::unsetenv("BRENVIK_DATA_DIR"); }
    // A copy would unset the variable when it died, while the original still stood.
    DataDirVariable(const DataDirVariable&) = delete;
    DataDirVariable& operator=(const DataDirVariable&) = delete;
};

TEST(DataDirectory, TheVariableNamesTheDirectoryMadeAbsolute) {
    const util::testing::ScratchDirectory scratch("data-dir");
    {
        const DataDirVariable chosen(scratch.str());
        EXPECT_EQ(find_data_directory(), scratch.path());
    }
    const fs::path before = fs::current_path();
    // From the scratch directory's parent, the bare filename is a relative path that absolute()
    // must turn back into scratch.path().
    fs::current_path(scratch.path().parent_path());
    {
        const DataDirVariable chosen(scratch.path().filename().string());
        EXPECT_EQ(find_data_directory(), scratch.path());
    }
    // Puts the working directory back for the tests that follow.
    fs::current_path(before);
}

TEST(DataDirectory, ASetButUnusableVariableIsRefusedNamingIt) {
    const util::testing::ScratchDirectory scratch("data-dir");
    // A regular file, so the third case names something that exists but is not a directory.
    std::ofstream(scratch.path() / "plain-file") << "x";
    const std::pair<std::string, std::string> cases[] = {
        {"", "BRENVIK_DATA_DIR is set but empty"},
        {scratch.str() + "/missing", "BRENVIK_DATA_DIR: " + scratch.str() + "/missing: No such file or directory"},
        {scratch.str() + "/plain-file", "BRENVIK_DATA_DIR: " + scratch.str() + "/plain-file: not a directory"},
    };
    for (const auto& [value, message] : cases) {
        // Each case gets its own variable, unset at the end of the iteration; streaming `value`
        // makes a failure name the case.
        const DataDirVariable chosen(value);
        EXPECT_EQ(util::testing::error_of<ConfigError>([] { (void)find_data_directory(); }), message) << value;
    }
}

}  // namespace
}  // namespace brenvik::config

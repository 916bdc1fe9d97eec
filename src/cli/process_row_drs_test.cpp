#include "cli/process_row_drs.h"

#include "util/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace brenvik::cli {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// File names that would place the file elsewhere are refused before anything is created or
// fetched (no configuration is installed here, so a fetch could not even start).
TEST(ProcessRowDrs, RefusesFileNamesThatLeaveTheRowDirectory) {
    const util::testing::ScratchDirectory scratch("rowdrs");
    const std::string out = scratch.str() + "/out";
    const std::pair<std::string, std::string> cases[] = {
        {"", "the file name is empty"},
        {"..", "has a \"..\" component"},
        {"../a.txt", "has a \"..\" component"},
        {"sub/../../a.txt", "has a \"..\" component"},
        {"/etc/passwd", "is absolute"},
        {std::string("a\0b", 3), "holds a NUL character"},
        {"sub/", "names a directory"},
        {".", "names a directory"},
    };
    for (const auto& [file_name, problem] : cases) {
        SCOPED_TRACE(file_name);
        api::User user;
        user.brenvik_token = "token";
        try {
            process_row_drs(user, "obj-1", file_name, "/s1/a.txt", "", out, true);
            ADD_FAILURE() << "no error";
        } catch (const RowError& e) {
            EXPECT_THAT(e.what(), HasSubstr(problem));
        }
        EXPECT_FALSE(fs::exists(out));
    }
}

}  // namespace
}  // namespace brenvik::cli

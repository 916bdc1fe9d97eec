#include "cli/process_row_aspera.h"

#include "cli/process_row_drs.h"
#include "util/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace brenvik::cli {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The checksum reads <row directory>/<file_name>; names that point elsewhere are refused before
// anything is created or requested (no configuration is installed here, so nothing could start).
TEST(ProcessRowAspera, RefusesFileNamesThatLeaveTheRowDirectory) {
    const util::testing::ScratchDirectory scratch("rowaspera");
    const std::string out = scratch.str() + "/out";
    const std::pair<std::string, std::string> cases[] = {
        {"", "the file name is empty"},
        {"..", "has a \"..\" component"},
        {"sub/../../a.txt", "has a \"..\" component"},
        {"/etc/passwd", "is absolute"},
        {std::string("a\0b", 3), "holds a NUL character"},
        {"sub/", "names a directory"},
    };
    for (const auto& [file_name, problem] : cases) {
        SCOPED_TRACE(file_name);
        api::User user;
        user.brenvik_token = "token";
        try {
            process_row_aspera(user, "uuid-1", file_name, "/s1/a.txt", "", out, true);
            ADD_FAILURE() << "no error";
        } catch (const RowError& e) {
            EXPECT_THAT(e.what(), HasSubstr(problem));
        }
        EXPECT_FALSE(fs::exists(out));
    }
}

}  // namespace
}  // namespace brenvik::cli

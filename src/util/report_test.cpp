#include "util/report.h"

#include "util/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace brenvik::util {
namespace {

using ::testing::ElementsAre;

TEST(Report, IsOneMessageOfFiveLines) {
    testing::ConsoleCapture console;
    print_download_details("b c.txt", "obj-0002", checksum_result::drs_mismatch);
    const std::string rule = "==========================================================";
    ASSERT_EQ(rule.size(), 58u);
    EXPECT_THAT(console.out, ElementsAre(rule + "\n"
                                                "File Name: b c.txt\n"
                                                "UUID: obj-0002\n"
                                                "Checksum Validation: Error Checksum Mismatch\n" +
                                         rule));
    EXPECT_TRUE(console.err.empty());
}

}  // namespace
}  // namespace brenvik::util

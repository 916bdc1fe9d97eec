/*
 * Checks that a report reaches the console as exactly one message, with nothing on the error
 * stream. It also checks that a line end inside a name or identifier is shown escaped, as \x0a or
 * \x0d, so it cannot open a line of its own.
 */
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
    // The rule is spelled out in full here, so a wrong count fails on this line and not as a
    // confusing mismatch of the whole message.
    ASSERT_EQ(rule.size(), 58u);
    EXPECT_THAT(console.out, ElementsAre(rule +
                                         "\n"
                                         "File Name: b c.txt\n"
                                         "UUID: obj-0002\n"
                                         "Checksum Validation: Error Checksum Mismatch\n" +
                                         rule));
    EXPECT_TRUE(console.err.empty());
}

// A name is outside text: a line end in it must not start a line of the report.
TEST(Report, ANameOrIdentifierStaysOnItsLine) {
    testing::ConsoleCapture console;
    // This name tries to forge a second validation line. Once escaped, it stays text on the File
    // Name line.
    print_download_details("a\nChecksum Validation: Successful", "id\r", checksum_result::not_performed);
    const std::string rule(58, '=');
    EXPECT_THAT(console.out, ElementsAre(rule +
                                         "\n"
                                         "File Name: a\\x0aChecksum Validation: Successful\n"
                                         "UUID: id\\x0d\n"
                                         "Checksum Validation: Not Performed\n" +
                                         rule));
}

}  // namespace
}  // namespace brenvik::util

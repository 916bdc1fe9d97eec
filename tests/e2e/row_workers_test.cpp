// The row workers' named interface of seven values, called in this process against the test
// portal: each does the whole row through the worker the runs use, and a mismatch is reported, not
// thrown.

#include "data_directory_variable.h"
#include "site.h"

#include "cli/rows/process_row_aspera.h"
#include "cli/rows/process_row_drs.h"
#include "util/test_support.h"

#include <gmock/gmock.h>

#include <cstdlib>

namespace brenvik::e2e {
namespace {

using ::testing::HasSubstr;

// One portal for the suite: the process's one HTTP client keeps the options, and so the CA, of the
// first row it sent.
class RowWorkers : public ::testing::Test {
protected:
    static void SetUpTestSuite() { site_ = new Site(); }
    static void TearDownTestSuite() {
        delete site_;
        site_ = nullptr;
    }

    RowWorkers() { fs::remove_all(output()); }

    static api::User logged_in() {
        const portal::Portal& portal = site_->portal;
        return api::User{portal.user().username, portal.user().password, portal.access_token(), std::nullopt};
    }
    static fs::path output() { return site_->output(); }

    static Site* site_;
    const DataDirectoryVariable data_dir_{site_->install.data_dir()};
    util::testing::ConsoleCapture console_;
};

Site* RowWorkers::site_ = nullptr;

TEST_F(RowWorkers, TheDrsRowWorkerOfSevenValuesFetchesChecksAndReports) {
    const FileSpec file = site_->add("obj-1", "b.txt", "/study/run/a.txt", "alpha beta gamma\n");
    const std::string out = output().string();
    cli::process_row_drs(logged_in(), file.id, file.name, file.path, portal::md5_of(file), out, true);
    EXPECT_EQ(read_file(output() / "study" / "run" / "b.txt"), "alpha beta gamma\n");
    ASSERT_FALSE(console_.out.empty());
    EXPECT_THAT(console_.out.back(), HasSubstr("File Name: b.txt\nUUID: obj-1\nChecksum Validation: Successful\n"));
    EXPECT_EQ(site_->downloads(file.id).size(), 1u);

    fs::remove_all(output());
    EXPECT_NO_THROW(cli::process_row_drs(logged_in(), file.id, file.name, file.path, md5_hex("other"), out, true));
    EXPECT_THAT(console_.out.back(), HasSubstr("Checksum Validation: Error Checksum Mismatch\n"));
    EXPECT_EQ(read_file(output() / "study" / "run" / "b.txt"), "alpha beta gamma\n");
    EXPECT_TRUE(console_.err.empty());
}

TEST_F(RowWorkers, TheAsperaRowWorkerOfSevenValuesFetchesChecksAndReports) {
    const Installation& install = site_->install;
    const fs::path remote = install.root() / "remote";
    install.write_file(remote / "s1" / "a.txt", "aspera bytes\n");
    // The stand-in copies <remote tree><path of the source> into the destination, its last argument.
    install.install_tool("ascp-linux",
                         "#!/bin/sh\nsrc=\"${15#*:}\"\ncat '" + remote.string() + "'\"$src\" > \"${16}/${src##*/}\"\n");
    const std::string out = output().string();
    const std::string md5 = md5_hex("aspera bytes\n");
    cli::process_row_aspera(logged_in(), "uuid-1", "a.txt", "/s1/a.txt", md5, out, true);
    EXPECT_EQ(read_file(output() / "s1" / "a.txt"), "aspera bytes\n");
    ASSERT_FALSE(console_.out.empty());
    EXPECT_THAT(console_.out.back(), HasSubstr("File Name: a.txt\nUUID: uuid-1\nChecksum Validation: Successful\n"));
    EXPECT_EQ(site_->portal.requests(Route::transfer_token).size(), 1u);

    EXPECT_NO_THROW(cli::process_row_aspera(logged_in(), "uuid-1", "a.txt", "/s1/a.txt", md5_hex("x"), out, true));
    EXPECT_THAT(console_.out.back(), HasSubstr("Checksum Validation: Error Mismatch Checksum.\n"));
    EXPECT_TRUE(console_.err.empty());
}

}  // namespace
}  // namespace brenvik::e2e

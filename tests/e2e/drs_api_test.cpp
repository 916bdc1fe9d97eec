// brenvik::drs::DrsApi's two named operations against the test portal: thin wrappers over the
// steps a row takes, each fetching the file whole and handing back its local path.

#include "drs/drs_api.h"
#include "net/http.h"
#include "portal/portal.h"
#include "portal/routes.h"
#include "util/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace brenvik {
namespace {

using portal::Route;
using util::testing::read_file;

// Each test gets a fresh portal, a client that trusts the portal's CA file, a user already holding
// the portal's access token, a scratch directory and a capture of the console.
class DrsApiTest : public ::testing::Test {
protected:
    DrsApiTest()
        : endpoints_{portal_.data_endpoint(), portal_.token_endpoint(), portal_.drs_endpoint()},
          client_(net::Options{portal_.ca_file().string(), 5, 10}) {}

    // Counts only the entries directly in the scratch directory. One downloaded file gives 1; a
    // partial file or mark left beside it would make it 2.
    std::size_t files_in_scratch() const {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(scratch_.path())) ++n;
        return n;
    }

    // Members are built in declaration order. portal_ must come first because the constructor's
    // initialisers for endpoints_ and client_, and the default for user_, all read from it.
    portal::Portal portal_;
    config::Endpoints endpoints_;
    net::Client client_;
    api::User user_{portal_.user().username, portal_.user().password, portal_.access_token(), std::nullopt};
    util::testing::ScratchDirectory scratch_{"drs-api"};
    util::testing::ConsoleCapture console_;
};

// A full DRS download: one object lookup, one access lookup, then one fetch of the file that
// carries no bearer token, with nothing printed to stdout.
TEST_F(DrsApiTest, DownloadFileUsingDrsFetchesTheObjectThroughItsAccessURL) {
    portal_.add_file(portal::text_file("obj-1", "the object's bytes"));
    drs::DrsApi drs(user_, "obj-1", endpoints_, client_);
    const std::string target = scratch_.str() + "/obj.txt";

    EXPECT_EQ(drs.download_file_using_drs(target), target);

    EXPECT_EQ(read_file(target), "the object's bytes");
    EXPECT_EQ(files_in_scratch(), 1u);  // no partial file nor mark left
    ASSERT_EQ(portal_.requests(Route::drs_object).size(), 1u);
    ASSERT_EQ(portal_.requests(Route::drs_access).size(), 1u);
    const auto fetched = portal_.requests(Route::file);
    // ASSERT stops the test here, so fetched[0] below is only read when exactly one request
    // exists.
    ASSERT_EQ(fetched.size(), 1u);
    EXPECT_EQ(fetched[0].id, "obj-1");
    EXPECT_FALSE(fetched[0].has_header("Authorization"));
    EXPECT_TRUE(console_.out.empty());
}

// Given a URL directly, the object and access lookups are skipped, so both route counts stay zero.
// The fetch is whole, with no Range header.
TEST_F(DrsApiTest, DownloadDrsFileFetchesTheURLAsGivenWithNoHeaderOfOurs) {
    portal_.add_file(portal::text_file("obj-2", "signed bytes"));
    drs::DrsApi drs(user_, "obj-2", endpoints_, client_);
    const std::string target = scratch_.str() + "/signed.txt";

    EXPECT_EQ(drs.download_drs_file(portal_.download_url("obj-2"), target), target);

    EXPECT_EQ(read_file(target), "signed bytes");
    EXPECT_EQ(files_in_scratch(), 1u);
    EXPECT_EQ(portal_.count(Route::drs_object) + portal_.count(Route::drs_access), 0u);
    const auto fetched = portal_.requests(Route::file);
    ASSERT_EQ(fetched.size(), 1u);
    EXPECT_FALSE(fetched[0].has_header("Authorization"));
    EXPECT_FALSE(fetched[0].has_header("Range"));
}

}  // namespace
}  // namespace brenvik

/*
 * Tests AsperaApi against a scratch data directory holding two fake tools. Each fake tool writes
 * its own argument vector, NUL-separated, to `<tool>.args` and exits 0. The tests check the exact
 * vector passed on Linux and Darwin, the refusal line on other systems, and that a missing token
 * or host throws before any console line or tool run. A missing access token is shown to fail
 * before any request.
 */
#include "aspera/aspera_api.h"

#include "api/api.h"
#include "util/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace brenvik::aspera {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using util::testing::error_of;

// A data directory whose two tools record their argument vectors (NUL-separated) and exit 0.
class AsperaApiTest : public ::testing::Test {
protected:
    // In each script, `$0` records the tool's own path as the first recorded argument.
    AsperaApiTest() : scratch_("aspera") {
        fs::create_directories(scratch_.path() / "bin");
        for (const char* tool : {"ascp-linux", "ascp-osx"}) {
            const fs::path path = scratch_.path() / "bin" / tool;
            util::testing::write_script(path, "printf '%s\\0' \"$0\" \"$@\" > \"$0.args\"");
        }
        // The fixture sets the host and both tokens so that `transfer` can run; single tests
        // remove one of them to reach an error.
        config_.data_directory = scratch_.path();
        config_.aspera_host = "aspera.test";
        user_.brenvik_token = "access-1";
        user_.aspera_token = "transfer-1";
    }

    std::string dir() const { return scratch_.str(); }

    // The recorded argument vector of `tool`, or nothing if it never ran.
    std::vector<std::string> recorded(const std::string& tool) const {
        const std::string text = util::testing::read_file(scratch_.path() / "bin" / (tool + ".args"));
        std::vector<std::string> args;
        // Every entry is followed by a NUL, so "a\0b\0" splits into {"a","b"}.
        for (std::size_t start = 0; start < text.size();) {
            const std::size_t end = text.find('\0', start);
            args.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return args;
    }

    util::testing::ScratchDirectory scratch_;
    config::Config config_;
    api::User user_;
};

TEST_F(AsperaApiTest, RunsTheSystemsToolWithTheSixteenArguments) {
    // Quotes, spaces, `$( )` and single quotes in the path must reach the tool as one unchanged
    // argument, showing that no shell rewrites it.
    const std::string path = "/s1/r \"q\"/a $(b)'c'.txt";
    // The space in the output directory must likewise survive as part of one argument.
    const std::string out = dir() + "/out dir";
    for (const auto& [os, tool] : {std::pair{"Linux", "ascp-linux"}, {"Darwin", "ascp-osx"}}) {
        SCOPED_TRACE(os);
        util::testing::ConsoleCapture console;
        AsperaApi aspera(user_, config_, net::process_client(config_.http), os);
        const TransferOutcome outcome = aspera.transfer(path, out);
        EXPECT_TRUE(outcome.transferred);
        EXPECT_THAT(console.out, IsEmpty());
        // The transfer token and "aspera.test:<path>" appear verbatim, and the output directory
        // appears twice: after "-L" and last.
        EXPECT_THAT(recorded(tool),
                    ElementsAreArray({dir() + "/bin/" + tool, std::string("-v"), std::string("-L"), out,
                                      std::string("-i"), dir() + "/etc/asperaweb_id_dsa.openssh", std::string("-O"),
                                      std::string("33001"), std::string("-P"), std::string("33001"), std::string("-W"),
                                      std::string("transfer-1"), std::string("--user"), std::string("varnstow"),
                                      std::string("-p"), "aspera.test:" + path, out}));
    }
}

TEST_F(AsperaApiTest, OtherSystemsGetTheRefusalLineAndNoTool) {
    // Windows gets its own wording; any other system gets the generic line naming it.
    for (const auto& [os, line] : {std::pair{"Windows", "Windows Operating System not Supported:  Windows"},
                                   {"FreeBSD", "Operating System not Supported:  FreeBSD"}}) {
        SCOPED_TRACE(os);
        util::testing::ConsoleCapture console;
        AsperaApi aspera(user_, config_, net::process_client(config_.http), os);
        const TransferOutcome outcome = aspera.transfer("/s1/a.txt", dir());
        EXPECT_FALSE(outcome.transferred);
        EXPECT_THAT(outcome.failure, HasSubstr(os));
        EXPECT_THAT(console.out, ElementsAre(line));
    }
    // Neither fake tool ran on the refused systems.
    EXPECT_THAT(recorded("ascp-linux"), IsEmpty());
    EXPECT_THAT(recorded("ascp-osx"), IsEmpty());
}

TEST_F(AsperaApiTest, NoTransferTokenFailsBeforeTheRefusalLineOrTheTool) {
    user_.aspera_token.reset();
    for (const char* os : {"Linux", "Windows"}) {
        SCOPED_TRACE(os);
        util::testing::ConsoleCapture console;
        AsperaApi aspera(user_, config_, net::process_client(config_.http), os);
        EXPECT_THAT(error_of<AsperaError>([&] { aspera.transfer("/s1/a.txt", dir()); }),
                    HasSubstr("no transfer token for '/s1/a.txt'"));
        // Nothing is printed even for Windows, because the token check comes before the tool is
        // chosen.
        EXPECT_THAT(console.out, IsEmpty());
    }
    EXPECT_THAT(recorded("ascp-linux"), IsEmpty());
}

TEST_F(AsperaApiTest, NoTransferHostNamesTheConfigurationKey) {
    config_.aspera_host.clear();
    AsperaApi aspera(user_, config_, net::process_client(config_.http), "Linux");
    const std::string error = error_of<AsperaError>([&] { aspera.transfer("/s1/a.txt", dir()); });
    EXPECT_THAT(error, HasSubstr("aspera/host"));
    // The message names the configuration file under the data directory as well as the key.
    EXPECT_THAT(error, HasSubstr(dir() + "/config/config.yaml"));
    EXPECT_THAT(recorded("ascp-linux"), IsEmpty());
}

TEST_F(AsperaApiTest, NoAccessTokenFailsBeforeAnyRequest) {
    // The data endpoint does not exist: reaching it would be a different error.
    config_.endpoints.BRENVIK_DATA_ENDPOINT = "https://127.0.0.1:1/api";
    user_.brenvik_token.reset();
    AsperaApi aspera(user_, config_, net::process_client(config_.http), "Linux");
    // Thrown by the token request because the access token is absent, so no request is sent and no
    // tool runs.
    EXPECT_THROW(aspera.download_using_aspera("/s1/a.txt", dir()), api::ApiError);
    EXPECT_THAT(recorded("ascp-linux"), IsEmpty());
}

}  // namespace
}  // namespace brenvik::aspera

/*
 * Tests parse_check_command_line through a helper that builds a writable argv. The tests check the
 * order of results files, which actions win over errors, and the exact message of each error.
 */
#include "check/check_options.h"

#include "cli/usage_error.h"

#include <gtest/gtest.h>

namespace brenvik::check {
namespace {

// The pointers point into args' strings, which live until parsing returns; the program name fills
// argv[0].
CheckCommand parse(std::vector<std::string> args) {
    args.insert(args.begin(), "brenvik-cli-check");
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    return parse_check_command_line(static_cast<int>(argv.size()), argv.data());
}

// The order of the results files is the order the check merges them in: --results and plain
// arguments keep theirs, side by side, also after "--".
TEST(CheckOptions, ResultsFilesKeepTheOrderGiven) {
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> results;
    } cases[] = {
        {{"--manifest", "m", "--download_type", "drs", "--results", "a", "b", "--results=c", "d"},
         {"a", "b", "c", "d"}},
        {{"b", "--manifest", "m", "a", "--download_type", "aspera", "--res", "c"}, {"b", "a", "c"}},
        {{"--manifest", "m", "--download_type", "drs", "a", "--", "--results", "-x"}, {"a", "--results", "-x"}},
    };
    // Every case has the manifest and a download type, so each must parse to a check with no
    // failed manifest.
    for (const auto& c : cases) {
        const CheckCommand command = parse(c.args);
        EXPECT_EQ(command.action, CheckAction::check);
        EXPECT_EQ(command.options.manifest, "m");
        EXPECT_EQ(command.options.results, c.results);
        EXPECT_FALSE(command.options.failed_manifest);
    }
}

TEST(CheckOptions, HelpWinsOverEveryErrorAndTheLastManifestWins) {
    // An unknown option and a bad download type both come before -h, and help still wins.
    EXPECT_EQ(parse({"--bogus", "--download_type", "ftp", "-h"}).action, CheckAction::help);
    // --results lacks its value, yet version is returned.
    EXPECT_EQ(parse({"--version", "--results"}).action, CheckAction::version);
    const CheckCommand command =
        parse({"--manifest", "a", "--manifest", "b", "--download_type", "drs", "--failed_manifest", "f", "r"});
    EXPECT_EQ(command.options.manifest, "b");
    EXPECT_EQ(command.options.failed_manifest, "f");
}

TEST(CheckOptions, ErrorsNameTheOption) {
    const struct {
        std::vector<std::string> args;
        const char* error;
    } cases[] = {
        {{"--manifest", "m", "--download_type", "drs"}, "the following arguments are required: --results"},
        {{"--download_type", "drs", "r"}, "the following arguments are required: --manifest"},
        {{"--manifest", "m", "--download_type", "drs", "r", "--retries", "3"}, "unrecognized arguments: --retries"},
        {{"--manifest=m", "--download_type", "drs", "r", "--help=yes"},
         "argument --help: ignored explicit argument 'yes'"},
        {{"--manifest", "m", "--download_type", "drs", "--failed_manifest"},
         "argument --failed_manifest: expected one argument"},
    };
    for (const auto& c : cases) {
        try {
            parse(c.args);
            ADD_FAILURE() << "no error: " << c.error;
        } catch (const cli::UsageError& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
}

}  // namespace
}  // namespace brenvik::check

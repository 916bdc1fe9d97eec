// Start-up and the command line of the real binary: configuration failures, help, version and
// usage errors stop the program before anything is sent; abbreviations and "=value" really work.

#include "site.h"

#include "cli/options_test_rows.h"

#include <gtest/gtest.h>

#include <regex>

namespace brenvik::e2e {
namespace {

std::string api_lines(const portal::Portal& p, bool with_drs = true) {
    std::string text = "api:\n";
    text += "  brenvik-data-endpoint: \"" + p.data_endpoint() + "\"\n";
    text += "  auth-token-endpoint: \"" + p.token_endpoint() + "\"\n";
    if (with_drs) text += "  drs-object-endpoint: \"" + p.drs_endpoint() + "\"\n";
    return text;
}

std::string trust(const portal::Portal& p) { return "tls:\n  ca-file: \"" + p.ca_file().string() + "\"\n"; }

// ---- configuration -------------------------------------------------------------------------

TEST(StartUp, ABrokenConfigurationStopsEveryInvocationWithStatus1BeforeAnythingIsSent) {
    Site site;
    const portal::Portal& p = site.portal;
    const fs::path manifest = site.manifest({site.add_text("a")});
    struct Case {
        const char* what;
        std::string yaml;  // empty: no config.yaml at all
        std::string message;
    };
    const std::string file = fs::canonical(site.install.data_dir()).string() + "/config/config.yaml";
    // The loader's unit table has every refusal; these prove the way out for a missing file, one
    // that is not YAML and one that is YAML of the wrong shape.
    const Case cases[] = {
        {"no file", "", file},
        {"invalid YAML", api_lines(p) + "  [unclosed: {\n", file + ": not valid YAML"},
        {"empty drs-object-endpoint", api_lines(p, false) + "  drs-object-endpoint: \"\"\n" + trust(p),
         file + ": key 'api/drs-object-endpoint' is missing"},
        {"unknown drs/profile", api_lines(p) + trust(p) + "drs:\n  profile: standard\n",
         file + ": key 'drs/profile' must be portal or ga4gh"},
    };
    const std::vector<std::vector<std::string>> invocations{
        {"--help"},
        {"--version"},
        site.args(manifest),
        cli_args(p.user(), manifest, site.output(), "aspera"),
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.yaml.empty())
            fs::remove(site.install.config_file());
        else
            site.install.write_config(c.yaml);
        for (const auto& args : invocations) {
            SCOPED_TRACE(args.front());
            const Result r = site.install.run(args);
            EXPECT_EQ(r.status, 1);
            EXPECT_TRUE(contains(r.err, c.message));
            EXPECT_TRUE(lacks(r.out, "usage:"));
            EXPECT_TRUE(lacks(r.out, "Starting the Download Process"));
            EXPECT_TRUE(lacks(r.err, "usage:"));
        }
    }
    EXPECT_EQ(p.count(), 0u) << "a request was sent";
    EXPECT_FALSE(fs::exists(site.output()));
}

// ---- help and version ----------------------------------------------------------------------

TEST(CommandLine, HelpWinsOverEveryErrorAndListsEveryOptionWithItsHelpText) {
    Site site;
    // The parser's unit table has the other ways to ask; these prove the text and the status.
    const std::vector<std::vector<std::string>> cases{
        {"--help"},                  // alone
        {"--bogus", "stray", "-h"},  // after an unknown option and an argument
    };
    std::string first;
    for (const auto& args : cases) {
        SCOPED_TRACE(args.back());
        const Result r = site.install.run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.rfind("usage: brenvik-cli ", 0), 0u) << r.out;
        EXPECT_TRUE(contains(r.out, "\nCLI to download Brenvik files\n"));
        for (const auto& [option, help] : cli::testing::help_rows) {
            // The help text beside the option, or on the next line when the option is long, and
            // wrapped to 80 columns in the help column.
            std::string words = help;
            for (std::size_t at = 0; (at = words.find(' ', at)) != std::string::npos; at += 12) {
                words.replace(at, 1, "(?: |\n {24})");
            }
            const std::regex row("\n  " + std::string(option) + "( +|\n +)" + words + "\n");
            EXPECT_TRUE(std::regex_search(r.out, row)) << option << " / " << help << " in:\n" << r.out;
        }
        EXPECT_EQ(r.out.back(), '\n');
        if (first.empty()) first = r.out;
        EXPECT_EQ(r.out, first);
    }
    EXPECT_EQ(site.portal.count(), 0u);
}

TEST(CommandLine, VersionPrintsTheProgramNameAndVersion) {
    Site site;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--version"}, {"--vers"}, {"--user_name", "u", "--version"}}) {
        const Result r = site.install.run(args);
        EXPECT_EQ(r.status, 0);
        const std::vector<std::string> shown = lines(r.out);
        ASSERT_EQ(shown.size(), 2u) << r.out;
        EXPECT_EQ(shown[0], "brenvik-cli " BRENVIK_VERSION);
        // The libraries it runs with, for bug reports.
        EXPECT_TRUE(std::regex_match(shown[1], std::regex(R"(libcurl/\d+\.\d+\.\d+\S* OpenSSL/\d+\.\d+\.\d+\S*)")))
            << shown[1];
        EXPECT_EQ(r.out.back(), '\n');
        EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(site.portal.count(), 0u);
}

// ---- usage errors --------------------------------------------------------------------------

TEST(CommandLine, UsageErrorsGoToStderrWithStatus2AndNothingIsSent) {
    Site site;
    const fs::path manifest = site.manifest({site.add_text("a")});
    const std::vector<std::string> good = site.args(manifest);
    const auto with = [&good](std::vector<std::string> extra) {
        std::vector<std::string> all = good;
        all.insert(all.end(), extra.begin(), extra.end());
        return all;
    };
    const auto replacing = [&good](const std::string& option, const std::string& value) {
        std::vector<std::string> all = good;
        for (std::size_t i = 0; i < all.size(); i += 2)
            if (all[i] == option) all[i + 1] = value;
        return all;
    };
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string error;
    };
    // The parser's unit table has every message; these prove the way out for each kind of error.
    const Case cases[] = {
        {"unknown option", with({"--bogus"}), "unrecognized arguments: --bogus"},
        {"missing options, all named",
         {"--user_name", "u"},
         "the following arguments are required: --password, --manifest, --output_directory, --download_type"},
        {"unknown download type", replacing("--download_type", "ftp"),
         "argument --download_type: invalid choice: 'ftp' (choose from 'drs', 'aspera')"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Result r = site.install.run(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("usage: brenvik-cli ", 0), 0u) << r.err;
        EXPECT_TRUE(contains(r.err, "\nbrenvik-cli: error: " + c.error));
        EXPECT_EQ(r.err.back(), '\n');
    }
    EXPECT_EQ(site.portal.count(), 0u) << "a request was sent";
    EXPECT_FALSE(fs::exists(site.output()));
}

// ---- forms that must work ------------------------------------------------------------------

TEST(CommandLine, PrefixesEqualsValuesAndDashedValuesWorkInARealRun) {
    portal::PortalOptions options;
    options.users = {{"-alice", "--pass=word -x", ""}};
    Site site(options);
    const std::vector<portal::FileSpec> files = site.add_texts(3);
    const fs::path manifest = site.manifest(files);
    // "out" is taken relative to the working directory, the installation's work directory.
    const std::vector<std::string> args{
        "--user=-alice", "--pass", "--pass=word -x", "--man=" + manifest.string(), "--out", "out", "--down=drs",
        "--proc",        "1",      "--check"};

    const Result r = site.install.run(args);

    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(site.portal.count(portal::Route::login), 1u);
    using Fields = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(portal::parse_form(site.portal.requests(portal::Route::login)[0].body),
              (Fields{{"username", "-alice"}, {"password", "--pass=word -x"}}));
    for (const auto& file : files) {
        EXPECT_EQ(read_file(site.local(file)), *file.content);
        EXPECT_TRUE(
            contains(r.out, "File Name: " + file.name + "\nUUID: " + file.id + "\nChecksum Validation: Successful\n"));
    }
    EXPECT_TRUE(contains(r.out, "Finished the Download Process\n"));
}

}  // namespace
}  // namespace brenvik::e2e

/*
 * Tests parse_command_line over a writable argv built like the process's own. It covers prefixes,
 * attached values and repeats, the order in which usage errors are chosen and how they keep
 * argument values out of messages, help and version winning over errors, and when --password is
 * required. It also checks that parsing leaves argv untouched and that hide_password stars out
 * exactly the values the parser read while ArgumentCopy keeps them. The numeric and rate checks
 * made after parsing, and the help text's layout within 80 columns, are tested too.
 */
#include "cli/options.h"

#include "cli/options_test_rows.h"
#include "cli/pool/pool_size.h"
#include "cli/usage_error.h"

#include "util/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace brenvik::cli {
namespace {

using Args = std::vector<std::string>;
using ::testing::HasSubstr;

// A writable argv like the one the program gets: argv[0] then `args`.
class Argv {
public:
    // strings_ is filled before any pointer is taken, so the pointers stay valid. They point into
    // the strings' own buffers, so whatever hide_password writes through argv shows up in shown().
    explicit Argv(const Args& args) : strings_{"brenvik-cli"} {
        strings_.insert(strings_.end(), args.begin(), args.end());
        for (std::string& s : strings_) pointers_.push_back(s.data());
        pointers_.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(strings_.size()); }
    char** argv() { return pointers_.data(); }
    // The arguments as the process list would show them now, read through the original pointers.
    Args shown() const { return Args(strings_.begin() + 1, strings_.end()); }
    // Lets a test compare the pointer array before and after parsing, to see that nothing was
    // reordered.
    const std::vector<char*>& pointers() const { return pointers_; }

private:
    std::vector<std::string> strings_;
    std::vector<char*> pointers_;
};

// Parses with the default PasswordElsewhere::no, so --password counts as required.
CommandLine parse(const Args& args) {
    Argv argv(args);
    return parse_command_line(argv.argc(), argv.argv());
}

std::string usage_error(const Args& args) {
    return util::testing::error_of<UsageError>([&] { (void)parse(args); });
}

// The five required options in table order. With argv[0] they fill argv[0..10], so the first extra
// argument from with() is argument 11, the number the unrecognized-argument messages name.
const Args required = {"--user_name",        "u", "--password",      "p",  "--manifest", "m",
                       "--output_directory", "o", "--download_type", "drs"};

Args with(Args more) {
    Args all = required;
    all.insert(all.end(), more.begin(), more.end());
    return all;
}

TEST(Options, RequiredOnly) {
    const CommandLine line = parse(required);
    EXPECT_EQ(line.action, Action::run);
    const Options& o = line.options;
    EXPECT_EQ(std::tie(o.user_name, o.password, o.manifest, o.output_directory, o.download_type),
              std::make_tuple("u", "p", "m", "o", "drs"));
    EXPECT_FALSE(o.processes.has_value());
    EXPECT_FALSE(o.checksum_check);
    EXPECT_FALSE(o.verify_size);
}

TEST(Options, PrefixesAttachedValuesAndRepeats) {
    // "-secret" is taken as the value of --pass because a required value is the next argument
    // whatever it starts with. "--password=x=y" splits at the first '='. --user, --pass and --proc
    // each come twice in some form and the later value wins, and "--pr" is a unique prefix of
    // processes.
    const Options o = parse({"--user=a", "--pass", "-secret", "--man=list.tsv", "--out", "dir", "--down=aspera",
                             "--proc=4", "--check", "--user_name", "b", "--password=x=y", "--pr", "two"})
                          .options;
    EXPECT_EQ(o.user_name, "b");
    EXPECT_EQ(o.password, "x=y");
    EXPECT_EQ(o.manifest, "list.tsv");
    EXPECT_EQ(o.output_directory, "dir");
    EXPECT_EQ(o.download_type, "aspera");
    EXPECT_EQ(o.processes, "two");  // kept as text; checked when the pool is made
    EXPECT_TRUE(o.checksum_check);
    // An attached empty value is kept as an empty string, not as absent.
    EXPECT_EQ(parse(with({"--processes="})).options.processes, "");
    EXPECT_TRUE(parse(with({"--verif"})).options.verify_size);
}

TEST(Options, RerunOptionsAreKeptAsText) {
    const Options o = parse(with({"--skip", "--results=r.tsv", "--failed", "left.tsv", "--shard", "2/4"})).options;
    EXPECT_TRUE(o.skip_existing);
    EXPECT_EQ(o.results, "r.tsv");
    EXPECT_EQ(o.failed_manifest, "left.tsv");
    EXPECT_EQ(o.shard, "2/4");  // checked before the login
    const Options none = parse(with({"--checksum"})).options;
    EXPECT_FALSE(none.skip_existing || none.results || none.failed_manifest || none.shard);
}

TEST(Options, UsageErrors) {
    // These cases show the order in which errors win. An ambiguous prefix or a bad value comes
    // first even when required options are missing ("--p=3" alone); missing required options come
    // before unknown words ("stray"); unknown words come before a bad --download_type. Names are
    // case-sensitive (--Checksum). A stray word is named only by its position and an option with
    // '=' only up to the '=', and then the note about hidden values is added. After "--" every
    // word is unrecognized.
    const std::pair<Args, std::string> cases[] = {
        {{},
         "the following arguments are required: --user_name, --password, --manifest, --output_directory, "
         "--download_type"},
        {{"--user_name", "u", "--manifest=m", "--checksum"},
         "the following arguments are required: --password, --output_directory, --download_type"},
        {{"--user_name", "u", "--password"}, "argument --password: expected one argument"},
        {with({"--processes"}), "argument --processes: expected one argument"},
        {with({"--p", "3"}), "ambiguous option: --p could match --password, --processes"},
        {{"--p=3"}, "ambiguous option: --p could match --password, --processes"},
        {with({"--checksum=yes"}), "argument --checksum: ignored explicit argument 'yes'"},
        {with({"--bogus", "--Checksum=1", "-x", "extra"}),
         "unrecognized arguments: --bogus --Checksum=... -x argument 14 (values are not shown: one may be a "
         "password)"},
        {with({"--passwd=secret", "my", "secret"}),
         "unrecognized arguments: --passwd=... argument 12 argument 13 (values are not shown: one may be a "
         "password)"},
        {with({"--", "--checksum"}), "unrecognized arguments: --checksum"},
        {{"stray", "--user_name", "u"},
         "the following arguments are required: --password, --manifest, --output_directory, --download_type"},
        {with({"--download_type", "DRS"}),
         "argument --download_type: invalid choice: 'DRS' (choose from 'drs', "
         "'aspera')"},
        {with({"--download_type="}), "argument --download_type: invalid choice: '' (choose from 'drs', 'aspera')"},
        {with({"--download_type", ""}), "argument --download_type: invalid choice: '' (choose from 'drs', 'aspera')"},
        {with({"--download_type", "ftp"}),
         "argument --download_type: invalid choice: 'ftp' (choose from 'drs', 'aspera')"},
        {with({"--bogus"}), "unrecognized arguments: --bogus"},
        {with({"--colour=red"}), "unrecognized arguments: --colour=... (values are not shown: one may be a password)"},
        {with({"-x"}), "unrecognized arguments: -x"},
        {with({"extra"}), "unrecognized arguments: argument 11 (values are not shown: one may be a password)"},
        {{"--user_name", "u"},
         "the following arguments are required: --password, --manifest, --output_directory, --download_type"},
        {{"--user_name", "u", "--manifest", "m", "--output_directory", "o", "--download_type", "drs"},
         "the following arguments are required: --password"},
    };
    for (const auto& [args, message] : cases) EXPECT_EQ(usage_error(args), message) << ::testing::PrintToString(args);
}

TEST(Options, TheProcessCountIsAWholeNumberFrom1To1024) {
    // Without --processes the pool gets 2. This error is caught as a std::runtime_error and lacks
    // the "argument" prefix of the parser's errors.
    EXPECT_EQ(pool_size(std::nullopt), 2u);
    const std::pair<std::string, std::size_t> counts[] = {{"1", 1}, {"4", 4}, {"1024", 1024}};
    for (const auto& [text, count] : counts) EXPECT_EQ(pool_size(text), count) << text;
    for (const char* text : {"0", "-1", "two", "1.5", "", "3x", " 2", "+3", "1025", "99999999999999999999"}) {
        EXPECT_EQ(util::testing::error_of<std::runtime_error>([&] { (void)pool_size(text); }),
                  std::string("--processes: '") + text + "' is not a whole number from 1 to 1024");
    }
}

// Kept as text by the parser, then read by the bounds of their rows of the option table.
TEST(Options, RetriesAndConnectionsAreWholeNumbersWithinTheirBounds) {
    // `fits` is the wording of the option's kind in the error. `read` pairs accepted texts with
    // their values, and `refused` lists texts that must fail.
    struct Case {
        const char* option;
        const char* fits;
        std::vector<std::pair<const char*, long>> read;
        std::vector<const char*> refused;
    };
    // "07" reads as 7, while signs, spaces and "-0" are refused. The last refused retries value is
    // larger than any long.
    const Case cases[] = {
        {"retries",
         "a whole number from 0 to 100",
         {{"0", 0}, {"100", 100}, {"07", 7}},
         {"101", "-1", "-0", "+1", " 1", "", "1.5", "many", "99999999999999999999"}},
        {"connections",
         "a whole number from 1 to 16",
         {{"1", 1}, {"16", 16}},
         {"0", "17", "-1", "+4", "4 ", "", "four"}},
    };
    for (const Case& c : cases) {
        for (const auto& [text, count] : c.read) EXPECT_EQ(option_number(c.option, text), count) << c.option << text;
        for (const char* text : c.refused) {
            EXPECT_EQ(util::testing::error_of<UsageError>([&] { (void)option_number(c.option, text); }),
                      std::string("argument --") + c.option + ": '" + text + "' is not " + c.fits)
                << text;
        }
    }
    // Asking for a number from an option without one is a programming error, not a usage error.
    EXPECT_THROW((void)option_number("user_name", "1"), std::invalid_argument);
}

// Kept as text by the parser (--help wins over a bad one), then read as a rate when the run starts.
TEST(Options, TheRateLimitIsAPositiveRateWithAnOptionalSuffix) {
    const CommandLine line = parse(with({"--limit_rate", "20M"}));
    ASSERT_EQ(line.options.limit_rate, "20M");
    // "20M" is 20 << 20 = 20971520 bytes a second.
    EXPECT_EQ(option_rate(*line.options.limit_rate), 20L << 20);
    EXPECT_FALSE(parse(with({})).options.limit_rate.has_value());
    // -h wins even over a zero rate, because the parser keeps the rate as text.
    EXPECT_EQ(parse(with({"--limit_rate=0", "-h"})).action, Action::help);
    const std::pair<const char*, long> read[] = {{"1", 1}, {"512k", 512L << 10}, {"2G", 2L << 30}};
    for (const auto& [text, rate] : read) EXPECT_EQ(option_rate(text), rate) << text;
    // 9223372036854775808 is one past the largest long, and 8589934592G is 2^33 × 2^30 = 2^63,
    // which does not fit either.
    for (const char* text : {"0", "-1", "1T", "1.5M", "", "fast", "9223372036854775808", "8589934592G"}) {
        EXPECT_EQ(util::testing::error_of<UsageError>([&] { (void)option_rate(text); }),
                  std::string("argument --limit_rate: '") + text +
                      "' is not a rate: a whole number of bytes a second from 1 to 9223372036854775807, with an "
                      "optional k, M or G suffix (powers of 1024)")
            << text;
    }
}

TEST(Options, AMissingPasswordCountsOnlyWhenItCanComeFromNowhereElse) {
    const Args no_password = {"--user_name",        "u", "--manifest",      "m",
                              "--output_directory", "o", "--download_type", "drs"};
    Argv argv(no_password);
    // With PasswordElsewhere::yes a missing --password is not an error and the password stays
    // absent.
    EXPECT_FALSE(parse_command_line(argv.argc(), argv.argv(), PasswordElsewhere::yes).options.password.has_value());
    EXPECT_EQ(parse_command_line(argv.argc(), argv.argv(), PasswordElsewhere::yes).action, Action::run);

    // With PasswordElsewhere::no the hint naming BRENVIK_PASSWORD comes with the error whenever
    // --password is among the missing options, even when other options are missing beside it.
    const std::pair<Args, std::string> cases[] = {
        {no_password, "the following arguments are required: --password"},
        {{"--manifest", "m"},
         "the following arguments are required: --user_name, --password, --output_directory, --download_type"},
    };
    for (const auto& [args, message] : cases) {
        SCOPED_TRACE(message);
        Argv missing(args);
        try {
            (void)parse_command_line(missing.argc(), missing.argv(), PasswordElsewhere::no);
            ADD_FAILURE() << "no error";
        } catch (const UsageError& e) {
            EXPECT_EQ(e.what(), message);
            EXPECT_THAT(e.hint(), HasSubstr("BRENVIK_PASSWORD"));
        }
    }
    // When the password can come from elsewhere, the other missing options bring no hint.
    Argv others({"--manifest", "m"});
    try {
        (void)parse_command_line(others.argc(), others.argv(), PasswordElsewhere::yes);
        ADD_FAILURE() << "no error";
    } catch (const UsageError& e) {
        EXPECT_STREQ(e.what(),
                     "the following arguments are required: --user_name, --output_directory, --download_type");
        EXPECT_EQ(e.hint(), "");
    }
}

TEST(Options, HelpAndVersionWinOverErrors) {
    // "--version --help" gives help because help's store overwrites version, while version's store
    // leaves help alone. "--he" and "--vers" are prefixes. Errors earlier or later on the line are
    // never reported.
    const std::pair<Args, Action> cases[] = {
        {{"-h"}, Action::help},
        {{"--he"}, Action::help},
        {{"--bogus", "stray", "--p=1", "--download_type", "x", "--help"}, Action::help},
        {{"--user_name", "u", "-h", "--processes"}, Action::help},
        {{"--version", "--help"}, Action::help},
        {{"--help"}, Action::help},
        {{"--user_name", "u", "--help"}, Action::help},
        {{"--download_type", "DRS", "--p", "1", "-h"}, Action::help},
        {{"--vers", "--bogus"}, Action::version},
        {{"--version"}, Action::version},
        {{"--vers"}, Action::version},
        {{"--user_name", "u", "--version"}, Action::version},
        {with({"--version"}), Action::version},
    };
    for (const auto& [args, action] : cases) EXPECT_EQ(parse(args).action, action) << ::testing::PrintToString(args);
}

TEST(Options, ParsingLeavesArgvAlone) {
    // The parse fails, yet the caller's pointer array and strings are unchanged. getopt_long works
    // on a copy, so "stray" is not moved behind the options.
    Argv argv({"stray", "--user_name", "u", "--", "x"});
    const std::vector<char*> before = argv.pointers();
    EXPECT_THROW(parse_command_line(argv.argc(), argv.argv()), UsageError);
    EXPECT_EQ(argv.pointers(), before);
    EXPECT_EQ(argv.shown(), (Args{"stray", "--user_name", "u", "--", "x"}));
}

TEST(Options, HidePasswordOverwritesOnlyThePassword) {
    // Every password value read is starred, a repeated one each time. A value that is itself an
    // option word ("--password" after --user_name, "--user_name" after --password) is hidden or
    // kept just as the parser reads it. An empty value leaves nothing to overwrite, and words
    // after "--" are not options.
    const std::pair<Args, Args> cases[] = {
        {{"--password", "secret"}, {"--password", "******"}},
        {{"--password=secret"}, {"--password=******"}},
        {{"--pass=secret", "--manifest", "secret"}, {"--pass=******", "--manifest", "secret"}},
        {{"stray", "--pa", "secret", "-h"}, {"stray", "--pa", "******", "-h"}},
        {{"--password", "a", "--password=bb"}, {"--password", "*", "--password=**"}},
        {{"--user_name", "--password", "--password", "pw"}, {"--user_name", "--password", "--password", "**"}},
        {{"--password", "--user_name"}, {"--password", "***********"}},
        {{"--password="}, {"--password="}},
        {{"--", "--password", "x"}, {"--", "--password", "x"}},
    };
    for (const auto& [args, shown] : cases) {
        Argv argv(args);
        hide_password(argv.argc(), argv.argv());
        EXPECT_EQ(argv.shown(), shown);
    }
}

TEST(Options, PasswordSurvivesHiding) {
    Argv argv(with({"--password=secret"}));
    // The parsed password is held in a std::string copy, so starring argv afterwards leaves it
    // intact.
    const CommandLine line = parse_command_line(argv.argc(), argv.argv());
    hide_password(argv.argc(), argv.argv());
    EXPECT_EQ(line.options.password, "secret");
    EXPECT_EQ(argv.shown().back(), "--password=******");
}

// What the program does first: the parser reads a copy, the process list shows the hidden original.
TEST(Options, ACopyOfTheArgumentsKeepsThePasswordThatTheOriginalHides) {
    const std::pair<Args, std::string> cases[] = {
        {with({"--password", "secret"}), "secret"},
        {with({"--password=secret"}), "secret"},
        {with({"--pass", "secret"}), "secret"},
        {with({"--pa=secret"}), "secret"},
    };
    for (const auto& [args, password] : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        Argv original(args);
        // The copy is taken from the original, which the constructor then hides; parsing the copy
        // still gets the password.
        ArgumentCopy copy(original.argc(), original.argv());
        for (const std::string& shown : original.shown()) EXPECT_THAT(shown, ::testing::Not(HasSubstr("secret")));
        EXPECT_EQ(parse_command_line(copy.argc(), copy.argv()).options.password, password);
        // argv()[argc()] is null, as in a process's own argv.
        EXPECT_EQ(copy.argv()[copy.argc()], nullptr);
    }
}

TEST(Options, HelpText) {
    const std::string help = help_text();
    EXPECT_TRUE(help.starts_with(usage_line() + "\n\nCLI to download Brenvik files\n\n"));
    EXPECT_TRUE(usage_line().starts_with("usage: brenvik-cli [-h] --user_name USER_NAME --password PASSWORD"));
    EXPECT_THAT(usage_line(), HasSubstr("--download_type DOWNLOAD_TYPE [--processes PROCESSES]\n"));
    EXPECT_THAT(usage_line(), HasSubstr(" [--checksum] [--verify_size] [--retries RETRIES]\n"));
    EXPECT_THAT(usage_line(),
                ::testing::EndsWith(" [--connections CONNECTIONS] [--skip_existing]\n"
                                    "                   [--results RESULTS] [--failed_manifest FAILED_MANIFEST]\n"
                                    "                   [--shard SHARD] [--limit_rate LIMIT_RATE] [--log LOG]\n"
                                    "                   [--version]"));
    // A help text wrapped to 80 columns goes on in the help column of the next line.
    std::string unwrapped = help;
    // Joins each wrapped continuation, a line feed and 24 spaces, back into its line with one
    // space, so each row's help text can be searched as a whole.
    const std::string next_line = "\n" + std::string(24, ' ');
    for (std::size_t at; (at = unwrapped.find(next_line)) != std::string::npos;)
        unwrapped.replace(at, next_line.size(), " ");
    for (const auto& [invocation, text] : testing::help_rows) {
        const auto at = unwrapped.find("\n  " + std::string(invocation));
        ASSERT_NE(at, std::string::npos) << invocation;
        // After the invocation, skipping spaces and line feeds must land exactly where the row's
        // help text starts, whether that text follows on the same line or on the next. The 3 is
        // the length of "\n  ".
        EXPECT_EQ(unwrapped.find_first_not_of(" \n", at + 3 + std::strlen(invocation)), unwrapped.find(text, at))
            << invocation;
    }
    // The environment section must come after the last option, --version.
    const auto environment = help.find("\n\nenvironment:\n");
    ASSERT_NE(environment, std::string::npos) << "after the options";
    EXPECT_GT(environment, help.find("--version"));
    for (const char* variable : {"\n  BRENVIK_PASSWORD ", "\n  BRENVIK_DATA_DIR "})
        EXPECT_NE(help.find(variable, environment), std::string::npos) << variable;
    std::istringstream lines(usage_line());
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
    EXPECT_THAT(version_text(), ::testing::StartsWith("brenvik-cli "));
    // The second line carries the libcurl and OpenSSL versions, each starting with digits and
    // dots.
    EXPECT_THAT(version_text(), ::testing::MatchesRegex("brenvik-cli [^\n]+\nlibcurl/[0-9.]+[^ ]* OpenSSL/[0-9.]+.*"));
}

// Every line of --help fits 80 columns, the options' descriptions wrapped into the help column.
TEST(Options, HelpFitsEightyColumns) {
    std::istringstream lines(help_text());
    std::size_t continued = 0;
    for (std::string line; std::getline(lines, line);) {
        EXPECT_LE(line.size(), 80u) << line;
        // A line of 24 spaces followed by text continues a description in the help column.
        if (line.starts_with(std::string(24, ' ')) && line[24] != ' ') ++continued;
    }
    EXPECT_GT(continued, 5u) << "the long descriptions go on in the help column";
}

}  // namespace
}  // namespace brenvik::cli

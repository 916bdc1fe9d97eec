// The bash completion, sourced in a real bash: its answers for a few words, and its options are
// exactly the program's.

#include "checks.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>

namespace brenvik::e2e {
namespace {

const std::string completion_file = BRENVIK_SOURCE_DIR "/packaging/brenvik-cli.bash-completion";

// What the completion offers for the command line `words` (after the program's name; the last is
// the word being completed), run in `cwd`.
std::set<std::string> complete(const std::vector<std::string>& words, const fs::path& cwd) {
    const std::string script =
        "source \"$0\" || exit 9\n"
        "COMP_WORDS=(brenvik-cli \"$@\"); COMP_CWORD=$#\n"
        "$(complete -p brenvik-cli | sed 's/.*-F \\([^ ]*\\) .*/\\1/') brenvik-cli \"${COMP_WORDS[COMP_CWORD]}\" "
        "\"${COMP_WORDS[COMP_CWORD-1]}\"\n"
        "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
    std::vector<std::string> args{"--norc", "--noprofile", "-c", script, completion_file};
    args.insert(args.end(), words.begin(), words.end());
    RunOptions options;
    options.cwd = cwd;
    const Result r = run("/bin/bash", args, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::set<std::string> answers;
    for (const std::string& line : lines(r.out))
        if (!line.empty()) answers.insert(line);
    return answers;
}

TEST(Completion, OptionsDownloadTypesFilesAndDirectories) {
    const portal::TempDir dir("brenvik-completion-");
    fs::create_directories(dir.path() / "fine dir");
    fs::create_directories(dir.path() / "out");
    for (const char* name : {"files.tsv", "other.tsv"}) std::ofstream(dir.path() / name) << "x";
    using Set = std::set<std::string>;
    const std::pair<std::vector<std::string>, Set> cases[] = {
        {{"--man"}, {"--manifest"}},
        {{"--p"}, {"--password", "--processes"}},
        {{"--ch"}, {"--checksum"}},
        {{"--download_type", ""}, {"aspera", "drs"}},
        {{"--download_type", "d"}, {"drs"}},
        {{"--down", "a"}, {"aspera"}},                // an abbreviated option, as the program takes it
        {{"--download_type", "=", "a"}, {"aspera"}},  // --download_type=a, as bash splits it
        {{"--download_type", "="}, {"aspera", "drs"}},
        {{"--manifest", "f"}, {"files.tsv", "fine dir"}},
        {{"--manifest", "=", "o"}, {"other.tsv", "out"}},
        {{"--output_directory", "f"}, {"fine dir"}},
        {{"--output_directory", ""}, {"fine dir", "out"}},
        {{"--user_name", "--"}, {}},  // a value, not an option
        {{"--processes", ""}, {}},
        {{"--checksum", "--v"}, {"--verify_size", "--version"}},
    };
    for (const auto& [words, expected] : cases) {
        SCOPED_TRACE(::testing::PrintToString(words));
        EXPECT_EQ(complete(words, dir.path()), expected);
    }
}

TEST(Completion, OffersEveryOptionOfTheHelpTextAndNoOther) {
    const portal::Portal portal;
    const Installation install(portal);
    const Result help = install.run({"--help"});
    ASSERT_EQ(help.status, 0);
    std::set<std::string> options;
    const std::regex option(R"((^|[\s\[])(--?[a-z_]+))");
    for (std::sregex_iterator it(help.out.begin(), help.out.end(), option), end; it != end; ++it)
        options.insert((*it)[2]);
    ASSERT_TRUE(options.count("--download_type")) << help.out;
    std::set<std::string> offered = complete({"-"}, install.work_dir());
    EXPECT_EQ(offered, options);
}

}  // namespace
}  // namespace brenvik::e2e

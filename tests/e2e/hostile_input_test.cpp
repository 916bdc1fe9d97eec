// Input an attacker may shape: manifest names and paths that try to leave the output tree or
// break it, links planted in the tree, manifests far larger than usual, and runs that must not
// show the secrets they carry (the password, the access token, the transfer tokens, the
// download signatures).

#include "site.h"
#include "process_watch.h"

#include <algorithm>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sys/stat.h>

namespace brenvik::e2e {
namespace {

using namespace std::string_literals;

// Runs to its end, read every 20 ms meanwhile.
WatchedRun run_watched(const Installation& install, const std::vector<std::string>& args) {
    return watch_to_end(install.start(args, RunOptions{{}, 100s, {sanitizer_options()}}), 20ms, 100s);
}

// Every path below `root` with the bytes of each regular file.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(entry.path(), root).string();
        if (entry.is_symlink())
            found[rel] = "-> " + fs::read_symlink(entry.path()).string();
        else if (entry.is_regular_file())
            found[rel] = read_file(entry.path());
        else
            found[rel] = "<dir>";
    }
    return found;
}

// ---- names and paths ---------------------------------------------------------------------------

class HostileInput : public DrsRun {};

// What a refused row asked of the portal first: nothing, or its DRS record (a name refused only
// when its file is made).
enum class Asked { nothing, portal };

// What must become of a row: refused with a message (nothing created for it, mostly nothing
// requested), or its file landing at exactly one place inside the output directory.
struct NameCase {
    const char* title;
    std::string file_name;
    std::string path;
    std::string refusal;     // part of the failure line; empty: it must land
    std::string lands;       // where, below the output directory
    std::string shown = {};  // the name as messages show it, when not the name itself
    Asked asked = Asked::nothing;

    std::string name_shown() const { return shown.empty() ? file_name : shown; }
};

TEST_F(HostileInput, NamesAndPathsAreRefusedOrLandInsideTheOutputDirectory) {
    const std::string long_name(256, 'n');
    const std::string longest_plain(250, 'u');  // its ".part" is 255 bytes, the most a name may have
    const std::string longest(255, 'l');        // its .part file has a shortened name
    std::string deep;
    for (int i = 0; i < 20; ++i) deep += "/" + std::string(250, static_cast<char>('a' + i));
    const NameCase cases[] = {
        {"absolute name", "/etc/brenvik-hostile", "/s/x", "the file name '/etc/brenvik-hostile' is absolute", ""},
        {"empty name", "", "/s/x", "the file name is empty", ""},
        {"name of a directory", "sub/", "/s/x", "the file name 'sub/' names a directory, not a file", ""},
        {"dot", ".", "/s/x", "the file name '.' names a directory, not a file", ""},
        {"NUL in the name", "a\0b.txt"s, "/s/a", "the file name holds a NUL character", "", "a\\x00b.txt"},
        {"NUL in the path", "c.txt", "/s/c\0d/c.txt"s, "the path holds a NUL character", ""},
        {"dot dot behind empty components", "e.txt", "//s//..//..//e.txt",
         "the path '//s//..//..//e.txt' has a \"..\" component", ""},
        {"relative path up", "a.txt", "../a.txt", "the path '../a.txt' has a \"..\" component", ""},
        {"path up past the root", "b.txt", "/s/../../b.txt", "the path '/s/../../b.txt' has a \"..\" component", ""},
        {"path down and up", "c.txt", "x/../c.txt", "the path 'x/../c.txt' has a \"..\" component", ""},
        {"name up", "../d.txt", "/d.txt", "the file name '../d.txt' has a \"..\" component", ""},
        {"name down and up twice", "sub/../../e.txt", "/e.txt",
         "the file name 'sub/../../e.txt' has a \"..\" component", ""},
        {"name dot dot", "..", "/f.txt", "the file name '..' has a \"..\" component", ""},
        {"control character",
         "\x01"
         "ctl.txt",
         "/s/\x02/x", "",
         "s/\x02/\x01"
         "ctl.txt",
         "\\x01ctl.txt"},
        {"escape sequence", "\x1b]0;pwned\x07\x1b[2J.txt", "/s/esc/x", "", "s/esc/\x1b]0;pwned\x07\x1b[2J.txt",
         "\\x1b]0;pwned\\x07\\x1b[2J.txt"},
        {"line feed and tab", "line\nfeed\tand tab.txt", "/s/lf/x", "", "s/lf/line\nfeed\tand tab.txt",
         "line\\x0afeed\tand tab.txt"},
        {"empty and dot components", "dots.txt", "//s1///./r//dots.txt", "", "s1/r/dots.txt"},
        {"name of 250 bytes", longest_plain, "/s/long/x", "", "s/long/" + longest_plain},
        {"name of 255 bytes", longest, "/s/long/x", "", "s/long/" + longest},
        {"name of 256 bytes", long_name, "/s/x", long_name + "': File name too long", "",
         std::string(200, 'n') + "... (256 bytes)", Asked::portal},
        {"path component of 256 bytes", "p.txt", "/s/" + long_name + "/p.txt",
         "cannot create the row directory for '/s/" + long_name + "/p.txt' in 'out'", ""},
        {"path longer than the system allows", "q.txt", deep + "/q.txt", "cannot create the row directory for '", ""},
    };
    std::vector<Row> rows;
    std::vector<FileSpec> files;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string id = "h" + std::to_string(i);
        files.push_back(add(id, cases[i].file_name, cases[i].path, "content " + id));
        rows.push_back({id, cases[i].file_name, cases[i].path, md5_hex("content " + id)});
    }
    const auto before = snapshot(install.root());
    const Result result = run(rows, {"--checksum"});

    ASSERT_FALSE(result.timed_out);
    std::size_t refused = 0;
    std::set<std::string> landed;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const NameCase& c = cases[i];
        SCOPED_TRACE(c.title);
        const std::string id = files[i].id;
        const std::string line = failure_line(result.err, c.name_shown(), id);
        if (!c.refusal.empty()) {
            ++refused;
            EXPECT_TRUE(contains(line, c.refusal)) << "stderr:\n" << excerpt(result.err);
            EXPECT_TRUE(lacks(result.out, "UUID: " + id + "\n"));
            if (c.asked == Asked::nothing) {
                EXPECT_TRUE(requests_for(id).empty());
            }
        } else {
            EXPECT_EQ(line, "");
            EXPECT_TRUE(contains(result.out, report(c.name_shown(), id, "Successful")));
            EXPECT_EQ(read_file(output() / c.lands), "content " + id);
            landed.insert(c.lands);
        }
    }
    EXPECT_TRUE(lacks(result.out + result.err, "\x1b")) << "an escape byte reached the console";
    EXPECT_TRUE(lacks(result.out + result.err, "\x01"));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(last_line(result.err),
              std::to_string(refused) + " of " + std::to_string(std::size(cases)) + " files failed");
    EXPECT_EQ(portal.count(Route::login), 1u);

    // Nothing changed outside the output directory, and inside it only the landed files and
    // their directories appeared.
    std::set<std::string> files_added, directories_added, landed_directories;
    for (const auto& [path, content] : snapshot(install.root())) {
        if (path == "work/manifest.tsv" || path == "work/out") continue;
        if (before.count(path)) {
            EXPECT_EQ(content, before.at(path)) << path;
            continue;
        }
        ASSERT_TRUE(path.rfind("work/out/", 0) == 0) << "created outside: " << path;
        (content == "<dir>" ? directories_added : files_added).insert(path.substr(9));
    }
    EXPECT_EQ(files_added, landed);
    for (const std::string& file : landed) {
        for (fs::path dir = fs::path(file).parent_path(); !dir.empty(); dir = dir.parent_path())
            landed_directories.insert(dir.string());
    }
    EXPECT_EQ(directories_added, landed_directories);
    EXPECT_FALSE(fs::exists("/etc/brenvik-hostile"));
}

// A link planted where the program writes (the .part file or the target) must not carry the
// write to the file it points at, nor create one where a dangling link points.
// A link at the target is replaced; one at the .part name is not the program's to remove, so it
// is left as it was and the download takes its second partial name. Neither is ever followed.
TEST_F(HostileInput, LinksPlantedAtThePartFileOrTheTargetAreNeverFollowed) {
    const fs::path outside = install.root() / "outside";
    fs::create_directories(outside);
    const fs::path dir = output() / "s";
    fs::create_directories(dir);
    for (const char* victim : {"a", "b", "c"}) {
        install.write_file(outside / victim, std::string("victim ") + victim + " must stay");
    }
    fs::create_symlink(outside / "a", dir / "a.txt.part");
    fs::create_symlink(outside / "b", dir / "b.txt");
    fs::create_hard_link(outside / "c", dir / "c.txt.part");
    fs::create_symlink(outside / "made-d", dir / "d.txt.part");
    fs::create_symlink(outside / "made-e", dir / "e.txt");
    fs::create_symlink(outside / "f-dir", dir / "f.txt.part");  // a link to a directory
    fs::create_directories(outside / "f-dir");
    const auto outside_before = snapshot(outside);

    std::vector<Row> rows;
    for (const char* id : {"a", "b", "c", "d", "e", "f"}) {
        const std::string name = std::string(id) + ".txt";
        rows.push_back(row(add(id, name, "/s/" + name, "fresh " + std::string(id))));
    }
    const Result result = run(rows, {"--checksum"});

    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(snapshot(outside), outside_before);
    EXPECT_FALSE(fs::exists(outside / "made-d"));
    EXPECT_FALSE(fs::exists(outside / "made-e"));
    for (const char* id : {"a", "b", "c", "d", "e", "f"}) {
        SCOPED_TRACE(id);
        const fs::path target = dir / (std::string(id) + ".txt");
        EXPECT_EQ(fs::symlink_status(target).type(), fs::file_type::regular);
        EXPECT_EQ(fs::hard_link_count(target), 1u);
        EXPECT_EQ(read_file(target), "fresh " + std::string(id));
        EXPECT_FALSE(fs::exists(fs::symlink_status(target.string() + ".brenvik.part")));
        EXPECT_FALSE(fs::exists(fs::symlink_status(target.string() + ".part.state")));
    }
    for (const char* planted : {"a.txt.part", "d.txt.part", "f.txt.part"}) {
        EXPECT_TRUE(fs::is_symlink(dir / planted)) << planted;
    }
    EXPECT_EQ(fs::hard_link_count(dir / "c.txt.part"), 2u);
}

// --skip_existing takes only a regular file of the running user's with one name for a finished
// download: a symbolic link, a hard link (whose other name another user may hold and change) or
// another user's file at the target is fetched and replaced, as without the option, and what it
// pointed at is left as it was. Root here stands for the running user; 65534 for the other.
TEST_F(HostileInput, SkipExistingNeverTrustsALinkAtTheTarget) {
    struct Case {
        const char* title;
        std::function<void(const fs::path& outside, const fs::path& target)> plant;
        std::optional<uid_t> outside_owner;
    };
    const Case cases[] = {
        {"a symbolic link", [](const fs::path& o, const fs::path& t) { fs::create_symlink(o, t); }, std::nullopt},
        {"a hard link of the user's own", [](const fs::path& o, const fs::path& t) { fs::create_hard_link(o, t); },
         std::nullopt},
        {"a hard link of another user's", [](const fs::path& o, const fs::path& t) { fs::create_hard_link(o, t); },
         65534},
        {"another user's file", [](const fs::path& o, const fs::path& t) { fs::copy_file(o, t); }, 65534},
    };
    const std::string bytes = "the right bytes, kept somewhere else";
    const FileSpec file = add("linked", "l.bin", "/s/l.bin", bytes);
    const fs::path outside = install.root() / "outside" / "l.bin";
    for (const Case& c : cases) {
        if (c.outside_owner && ::geteuid() != 0) {
            std::cout << "skipped without root: " << c.title << "\n";
            continue;
        }
        for (const std::vector<std::string>& options :
             {std::vector<std::string>{"--skip_existing"}, std::vector<std::string>{"--skip_existing", "--checksum"}}) {
            SCOPED_TRACE(std::string(c.title) + " " + options.back());
            fs::remove_all(output());
            install.write_file(outside, bytes);
            if (c.outside_owner) {
                ASSERT_EQ(::chown(outside.c_str(), *c.outside_owner, *c.outside_owner), 0);
                ASSERT_EQ(::chmod(outside.c_str(), 0666), 0);
            }
            fs::create_directories(local("/s"));
            c.plant(outside, local("/s/l.bin"));
            if (c.outside_owner) {  // a copy is made by the running user: given away as the file itself
                ASSERT_EQ(::lchown(local("/s/l.bin").c_str(), *c.outside_owner, *c.outside_owner), 0);
            }
            portal.clear_requests();
            const Result result = run({row(file)}, options);

            EXPECT_EQ(result.status, 0) << result.err;
            EXPECT_EQ(downloads("linked").size(), 1u) << "the planted file was taken for the download";
            struct stat st {};
            ASSERT_EQ(::lstat(local("/s/l.bin").c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_uid, ::geteuid());
            EXPECT_EQ(st.st_nlink, 1u);
            EXPECT_EQ(read_file(local("/s/l.bin")), bytes);
            EXPECT_EQ(read_file(outside), bytes);
        }
    }
}

// A .part and mark that another local user could have made (theirs, or writable by anyone) are
// never resumed nor renamed into place: the rerun fetches the file whole under the second partial
// name and leaves them as they are. Root here stands for the running user; 65534 for the other.
TEST_F(HostileInput, APartialFileOrMarkAnotherUserCouldHaveWrittenIsNeverAdopted) {
    struct Case {
        const char* title;
        const char* planted;  // ".part" or ".part.state"
        std::optional<uid_t> owner;
        mode_t mode;
    };
    const Case cases[] = {
        {"a .part of another user", ".part", 65534, 0644},
        {"a .part anyone may write", ".part", std::nullopt, 0666},
        {"a .part its group may write", ".part", std::nullopt, 0664},
        {"a mark of another user", ".part.state", 65534, 0644},
        {"a mark anyone may write", ".part.state", std::nullopt, 0666},
    };
    const FileSpec file = add(portal::generated_file("shared", 200000, 31));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        if (c.owner && ::geteuid() != 0) {
            std::cout << "skipped without root: " << c.title << "\n";
            continue;
        }
        fs::remove_all(output());
        portal.clear_faults();
        portal.add_fault(Fault::break_after(50000));
        ASSERT_EQ(run({row(file)}, {"--checksum"}).status, 1);
        const fs::path planted = local("/shared" + std::string(c.planted));
        ASSERT_TRUE(fs::exists(planted));
        if (c.owner) {
            ASSERT_EQ(::chown(planted.c_str(), *c.owner, *c.owner), 0);
        }
        ASSERT_EQ(::chmod(planted.c_str(), c.mode), 0);
        const std::string part_bytes = read_file(local("/shared.part"));
        const std::string mark_bytes = read_file(local("/shared.part.state"));
        portal.clear_faults();
        portal.clear_requests();

        const Result rerun = run({row(file)}, {"--checksum"});
        EXPECT_EQ(rerun.status, 0) << rerun.err;
        EXPECT_EQ(file_md5(local(file)), portal::md5_of(file));
        struct stat st {};
        ASSERT_EQ(::lstat(local(file).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_EQ(st.st_mode & 022, 0u);
        const auto seen = downloads("shared");
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_FALSE(seen[0].has_header("Range"));
        EXPECT_EQ(read_file(local("/shared.part")), part_bytes);
        EXPECT_EQ(read_file(local("/shared.part.state")), mark_bytes);
        EXPECT_EQ(tree(output()), (std::set<std::string>{"shared", "shared.part", "shared.part.state"}));
    }
}

// ---- sizes ---------------------------------------------------------------------------------------

// 100,000 rows, each refused before any request, go through the whole run (jobs, pool, one
// failure line each): memory follows the manifest's size, a few times over, not more.
TEST(HostileSizes, AManifestOf100000RowsRunsInBoundedMemory) {
    Site site;
    constexpr std::size_t rows = 100000;
    std::string text = "DRS_ID\tFILE_NAME\tPATH\tMD5_CHECKSUM\n";
    for (std::size_t i = 0; i < rows; ++i) {
        const std::string n = std::to_string(i);
        text += "id-" + n + "\t../escape-" + n + ".txt\t/s/d" + std::to_string(i % 100) + "/f" + n +
                ".txt\t0123456789abcdef0123456789abcdef\n";
    }
    const fs::path manifest = site.install.write_file("big.tsv", text);
    const WatchedRun run = run_watched(site.install, site.args(manifest, {}, "out"));
    const Result& result = run.result;

    ASSERT_FALSE(result.timed_out);
    // Each row is held as its cells, which then move into its job, with the run's settings shared
    // (about 0.6 KiB at the peak): linear in the rows, with room to spare, but far below what a
    // copy of the user record per row, or of the jobs per batch, would take.
    expect_peaks_below(run, 96 * 1024,
                       std::to_string(rows) + "-row manifest of " + std::to_string(text.size() / 1024) + " KiB");

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(last_line(result.err), "100000 of 100000 files failed");
    // Workers finish in any order: every row's line once, nothing else.
    std::vector<std::string> err = lines(result.err);
    ASSERT_FALSE(err.empty());
    err.pop_back();
    std::sort(err.begin(), err.end());
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < rows; ++i) {
        const std::string name = "../escape-" + std::to_string(i) + ".txt";
        expected.push_back(name + " (id-" + std::to_string(i) + "): the file name '" + name +
                           "' has a \"..\" component: it would leave the output directory");
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_TRUE(err == expected) << err.size() << " lines, " << expected.size() << " expected";
    EXPECT_EQ(site.portal.count(), 1u) << "only the login";
}

// The failure line of a row whose cell in `column` broke the cell limit, as the run shows it.
std::string over_long_cell(const std::string& shown_name, const std::string& id, const fs::path& manifest,
                           std::size_t line, const std::string& column) {
    return shown_name + " (" + id + "): " + manifest.string() + ":" + std::to_string(line) + ": the cell in column '" +
           column + "' holds more than 65536 bytes, the most a manifest cell may hold";
}

// One line of 10 MB, as an ignored cell and as a file name: far over the limit of a cell, so both
// rows fail named by the limit, with the name cut, while the good row arrives; memory stays far
// below the line.
TEST(HostileSizes, ALineOf10MegabytesIsHandledInBoundedMemory) {
    Site site;
    const std::string huge(std::getenv("HUGE") ? std::stoul(std::getenv("HUGE")) : 10 * 1024 * 1024, 'x');
    const FileSpec good = site.add(portal::text_file("good", "good content"));
    const FileSpec noted = site.add(portal::text_file("noted", "noted content"));
    const FileSpec named = site.add(portal::text_file("named", "named content"));
    const fs::path manifest =
        site.install.write_manifest("long.tsv", {{"DRS_ID", "FILE_NAME", "PATH", "MD5_CHECKSUM", "NOTE"},
                                                 {"good", "good.txt", "/g/good.txt", md5_hex("good content"), "short"},
                                                 {"noted", "noted.txt", "/g/noted.txt", md5_hex("noted content"), huge},
                                                 {"named", huge, "/g/x", md5_hex("named content"), ""}});
    const WatchedRun run = run_watched(site.install, site.args(manifest, {"--checksum"}, "out"));
    const Result& result = run.result;

    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(occurrences(result.out, "Checksum Validation: Successful\n"), 1u);
    EXPECT_EQ(read_file(site.install.work_dir() / "out" / "g" / "good.txt"), "good content");
    EXPECT_EQ(last_line(result.err), "2 of 3 files failed");
    EXPECT_EQ(failure_line(result.err, "noted.txt", "noted"),
              over_long_cell("noted.txt", "noted", manifest, 3, "NOTE"));
    const std::string name_shown = std::string(200, 'x') + "... (65536 bytes)";
    EXPECT_EQ(failure_line(result.err, name_shown, "named"),
              over_long_cell(name_shown, "named", manifest, 4, "FILE_NAME"));
    EXPECT_EQ(lines(result.err).size(), 3u) << excerpt(result.err);
    EXPECT_EQ(site.portal.count(), 4u) << "the login and the good row's three requests";
    // What the limits let a row hold, not a copy of the line.
    expect_peaks_below(run, 32 * 1024, "10 MiB line");
}

// Lines far over the limit of a line (many short cells) or of a cell: each fails only its row, and
// the reader, which takes the file in pieces, never holds such a line whole.
TEST(HostileSizes, LinesFarOverTheLimitsFailOnlyTheirRowsAndAreNeverHeldWhole) {
    Site site;
    constexpr std::size_t huge = 40 * 1024 * 1024;
    std::string many_cells;
    while (many_cells.size() < huge) many_cells += "cell\t";
    const FileSpec before = site.add(portal::text_file("before", "before content"));
    const FileSpec after = site.add(portal::text_file("after", "after content"));
    const std::string text =
        "DRS_ID\tFILE_NAME\tPATH\tMD5_CHECKSUM\n"
        "before\tbefore.txt\t/g/before.txt\t" +
        md5_hex("before content") +
        "\n"
        "wide\t" +
        std::string(huge, 'w') + "\t/g/w\t0\n" + many_cells +
        "\n"
        "after\tafter.txt\t/g/after.txt\t" +
        md5_hex("after content") + "\n";
    const fs::path manifest = site.install.write_file("big.tsv", text);
    const WatchedRun run = run_watched(site.install, site.args(manifest, {}, "out"));
    const Result& result = run.result;

    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(read_file(site.install.work_dir() / "out" / "g" / "before.txt"), "before content");
    EXPECT_EQ(read_file(site.install.work_dir() / "out" / "g" / "after.txt"), "after content");
    EXPECT_EQ(last_line(result.err), "2 of 4 files failed");
    const std::string name_shown = std::string(200, 'w') + "... (65536 bytes)";
    EXPECT_EQ(failure_line(result.err, name_shown, "wide"),
              over_long_cell(name_shown, "wide", manifest, 3, "FILE_NAME"));
    EXPECT_EQ(failure_line(result.err, "cell", "cell"),
              "cell (cell): " + manifest.string() +
                  ":4: the line holds more than 1048576 bytes, the most a manifest line may hold");
    EXPECT_EQ(lines(result.err).size(), 3u) << excerpt(result.err);
    expect_peaks_below(run, 32 * 1024, "two 40 MiB lines");
}

// A header over a limit stops the run with a short message naming its line, not an echo of it.
TEST(HostileSizes, AHeaderOverALimitStopsTheRunWithAShortMessage) {
    Site site;
    const std::string huge(40 * 1024 * 1024, 'h');
    const std::pair<std::string, std::string> cases[] = {
        {"\n" + huge + "\tFILE_NAME\n", ":2: a header cell holds more than 65536 bytes"},
        {std::string(4000, '\t') + "A\n", ":1: the header names more than 1024 columns"},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(message);
        const fs::path manifest = site.install.write_file("header.tsv", text + "x\ty\n");
        const Result result = site.run(manifest, {}, "out");
        EXPECT_EQ(result.status, 1);
        EXPECT_TRUE(contains(result.err, "brenvik-cli: error: " + manifest.string() + message));
        EXPECT_LT(result.err.size(), 400u) << excerpt(result.err);
        EXPECT_EQ(site.portal.count(), 1u) << "only the login";
        site.portal.clear_requests();
    }
}

// ---- secrets -------------------------------------------------------------------------------------

// Runs with failures of every kind the DRS road has: none of them shows the access token, a
// download signature or the password, on either stream.
TEST_F(HostileInput, NoMessageOfAFailingRunShowsATokenASignatureOrThePassword) {
    std::vector<Row> rows;
    std::vector<std::string> signatures;
    const auto file = [&](const std::string& id) {
        const FileSpec f = add(id, id + ".txt", "/k/" + id + ".txt", "content " + id);
        const std::string url = portal.download_url(id);
        signatures.push_back(url.substr(url.find("sig=") + 4));
        rows.push_back(row(f));
        return f;
    };
    const std::string token = portal.access_token();
    file("ok");
    rows.push_back({"missing", "missing.txt", "/k/missing.txt", md5_hex("x")});
    file("object-echo");
    portal.add_fault(
        Fault::reply(Route::drs_object, 500, R"({"error":"bearer )" + token + R"("})").for_id("object-echo"));
    file("access-echo");
    portal.add_fault(
        Fault::reply(Route::drs_access, 403, "token " + token + " refused", "text/plain").for_id("access-echo"));
    file("bad-url");
    const std::string plain_url = "http://127.0.0.1:1/files/bad-url?sig=" + signatures.back();
    portal.add_fault(Fault::set_member(Route::drs_access, "url", plain_url).for_id("bad-url"));
    file("refused");
    const std::string refusal = "signature " + signatures.back() + " refused";
    portal.add_fault(Fault::reply(Route::file, 403, refusal, "text/plain").for_id("refused"));
    file("broken");
    portal.add_fault(Fault::break_after(3).for_id("broken"));
    file("moved");
    portal.add_fault(Fault::redirect_other_host(Route::drs_object).for_id("moved"));
    file("reset");
    portal.add_fault(Fault::reset(Route::drs_access).for_id("reset"));
    file("mismatch");
    rows.back()[3] = md5_hex("not this");
    const Result result = run(rows, {"--checksum"});

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(last_line(result.err), "9 of 10 files failed");
    for (const std::string* stream : {&result.out, &result.err}) {
        EXPECT_TRUE(lacks(*stream, token));
        EXPECT_TRUE(lacks(*stream, portal.user().password));
        EXPECT_TRUE(lacks(*stream, "sig="));
        for (const std::string& signature : signatures) EXPECT_TRUE(lacks(*stream, signature));
    }
}

// The password is never shown: not by a refused login, not by an unreachable portal, not by
// any usage error of the other options.
TEST(HostileSecrets, NoMessageShowsThePassword) {
    const std::string password = "Pw-secret-71x";
    portal::PortalOptions options;
    options.users = {{"user", password, ""}};
    const Site site(options);
    const fs::path manifest = site.manifest_of({{"x", "x", "/x", "0"}}, "m.tsv");
    const std::vector<std::string> base{"--user_name",        "user", "--manifest",      manifest.string(),
                                        "--output_directory", "out",  "--download_type", "drs"};
    const auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = base;
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    };
    const std::vector<std::vector<std::string>> runs{
        with({"--password", password + "-wrong"}),           // refused login
        with({"--password=" + password, "--bogus"}),         // unknown option
        with({"--password", password, "--processes", "x"}),  // bad value after the login
        with({"--password", password, "--download_type", "ftp"}),
        with({"--password", password, "stray"}),
        {"--password", password},  // required options missing
    };
    for (const auto& args : runs) {
        SCOPED_TRACE(args.back());
        const Result result = site.install.run(args);
        EXPECT_NE(result.status, 0);
        EXPECT_TRUE(lacks(result.out + result.err, password));
    }
}

}  // namespace
}  // namespace brenvik::e2e

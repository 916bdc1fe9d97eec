#include "drs/part_file.h"

#include "drs/drs_error.h"
#include "util/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <functional>
#include <utility>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace brenvik::drs {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using util::testing::error_of;
using util::testing::read_file;
using util::testing::write_file;

std::vector<std::string> names_in(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

void write(PartFile& part, const std::string& bytes) { part.write(bytes.data(), bytes.size()); }

// A name the file system takes must be fetchable, even when "<name>.part" would be one too long.
TEST(PartFile, EveryNameUpToTheLimitGetsAPartFileOfItsOwn) {
    const util::testing::ScratchDirectory scratch("part-long");
    for (const std::size_t length : {1u, 250u, 251u, 254u, 255u}) {
        SCOPED_TRACE(length);
        const fs::path dir = scratch.path() / std::to_string(length);
        fs::create_directories(dir);
        const std::string a = std::string(length - 1, 'n') + "a";
        const std::string b = std::string(length - 1, 'n') + "b";  // shares all but its last byte with a
        PartFile part_a((dir / a).string());
        PartFile part_b((dir / b).string());
        EXPECT_NE(part_a.path(), part_b.path());
        for (const PartFile* part : {&part_a, &part_b}) {
            const std::string name = fs::path(part->path()).filename().string();
            EXPECT_LE(name.size(), 255u);
            EXPECT_THAT(name, ::testing::EndsWith(".part"));
            if (length <= 250) {
                EXPECT_EQ(part->path(), (dir / (part == &part_a ? a : b)).string() + ".part");
            }
        }
        write(part_a, "bytes of a");
        write(part_b, "bytes of b");
        part_a.commit();
        part_b.commit();
        EXPECT_EQ(read_file(dir / a), "bytes of a");
        EXPECT_EQ(read_file(dir / b), "bytes of b");
        EXPECT_EQ(names_in(dir), (std::vector<std::string>{a, b}));
    }
}

TEST(PartFile, ALongNameFindsItsOwnLeftoverPartFileAgain) {
    const util::testing::ScratchDirectory scratch("part-leftover");
    const std::string target = (scratch.path() / std::string(255, 'x')).string();
    std::string first_path;
    {
        PartFile first(target);
        write(first, "half");
        first_path = first.path();
    }  // not committed: the .part file stays
    PartFile second(target);
    EXPECT_EQ(second.path(), first_path);
    write(second, "whole");
    second.commit();
    EXPECT_EQ(read_file(target), "whole");
    EXPECT_EQ(names_in(scratch.path()), (std::vector<std::string>{std::string(255, 'x')}));
}

// A download whose .part file was replaced under it (by hand, or by a program that does not take
// its lock) must not rename the other file over the target, nor call its own bytes delivered.
TEST(PartFile, ADownloadWhosePartFileWasReplacedLeavesTheTargetAlone) {
    const util::testing::ScratchDirectory scratch("part-twice");
    const fs::path target = scratch.path() / "same.txt";
    write_file(target, "old");
    PartFile first(target.string());
    write(first, "first, complete");
    write_file(scratch.path() / "other", "second, half");
    fs::rename(scratch.path() / "other", target.string() + ".part");
    EXPECT_THAT(error_of<DrsError>([&] { first.commit(); }),
                HasSubstr("'" + target.string() + ".part' was replaced by another download"));
    EXPECT_EQ(read_file(target), "old");
    EXPECT_EQ(read_file(target.string() + ".part"), "second, half");
}

// Two downloads of one target at once: the second never takes the first one's live .part for a
// leftover, nor replaces it; it takes the second partial name, and a third has none left.
TEST(PartFile, APartialFileBeingWrittenIsNeverTakenOver) {
    const util::testing::ScratchDirectory scratch("part-live");
    const fs::path target = scratch.path() / "same.txt";
    PartFile first(target.string(), "\"v1\"");
    write(first, "first, ");
    EXPECT_FALSE(PartFile::leftover(target.string()));
    PartFile second(target.string(), "\"v1\"");
    EXPECT_EQ(second.path(), target.string() + ".brenvik.part");
    EXPECT_THAT(error_of<DrsError>([&] { PartFile third(target.string()); }),
                HasSubstr("'" + target.string() + ".part' and '" + target.string() +
                          ".brenvik.part' are being written by another download of it"));
    write(first, "complete");
    write(second, "second");
    EXPECT_TRUE(first.commit());
    EXPECT_EQ(read_file(target), "first, complete");
    EXPECT_TRUE(second.commit());
    EXPECT_EQ(read_file(target), "second");
    EXPECT_EQ(names_in(scratch.path()), std::vector<std::string>{"same.txt"});
}

// Another row's finished file may take the mark's name while the download goes on: it is never
// written into nor removed, whether the download writes its mark anew or appends ranges to it.
TEST(PartFile, OnlyItsOwnMarkIsEverWrittenOrRemoved) {
    const util::testing::ScratchDirectory scratch("part-own-mark");
    for (const bool segmented : {false, true}) {
        SCOPED_TRACE(segmented);
        const fs::path dir = scratch.path() / (segmented ? "segmented" : "plain");
        fs::create_directories(dir);
        const std::string target = (dir / "x.bin").string();
        PartFile part(target, "\"v1\"");
        write(part, "0123");
        // As another row's commit does it: renamed over the mark, so the name gets another inode
        // (removing the mark first could hand its inode number straight to the new file).
        write_file(target + ".other", "the file of another row\n");
        fs::rename(target + ".other", target + ".part.state");
        part.set_validator("\"v2\"");
        if (segmented) {
            part.begin_segments(10);
            part.write_at(4, "456789", 6);
            part.mark_done({{4, 10}});
        } else {
            write(part, "456789");
        }
        EXPECT_TRUE(part.commit());
        EXPECT_EQ(read_file(target), "0123456789");
        EXPECT_EQ(read_file(target + ".part.state"), "the file of another row\n");
        EXPECT_EQ(names_in(dir), (std::vector<std::string>{"x.bin", "x.bin.part.state"}));
    }
}

// A mark is replaced whole, never cut and written again in place: whoever reads it (a crash
// between the two steps) finds the old mark or the new one, each with its validator.
TEST(PartFile, AMarkIsReplacedWholeNeverRewrittenInPlace) {
    const util::testing::ScratchDirectory scratch("part-replaced-mark");
    const std::string target = scratch.str() + "/x.bin";
    PartFile part(target, "\"v1\"");
    write(part, "abc");
    const std::string before = read_file(target + ".part.state");
    const os::Fd old_mark(::open((target + ".part.state").c_str(), O_RDONLY | O_CLOEXEC));
    part.set_validator("\"v2\"");
    std::string old_text(4096, '\0');
    old_text.resize(static_cast<std::size_t>(std::max<ssize_t>(0, ::pread(old_mark.get(), old_text.data(), old_text.size(), 0))));
    EXPECT_EQ(old_text, before);
    EXPECT_THAT(old_text, HasSubstr("\nvalidator \"v1\"\n"));
    EXPECT_THAT(read_file(target + ".part.state"), HasSubstr("\nvalidator \"v2\"\n"));
    EXPECT_EQ(names_in(scratch.path()), (std::vector<std::string>{"x.bin.part", "x.bin.part.state"}));
}

// What another local user could have made or changed is not ours: a partial file or mark of
// another owner, or one its group or anyone may write, is neither resumed nor removed.
TEST(PartFile, APartialFileOrMarkOthersCouldWriteIsNeverOurs) {
    const util::testing::ScratchDirectory scratch("part-others");
    struct Case {
        const char* suffix;
        std::optional<uid_t> owner;
        mode_t mode;
    };
    const Case cases[] = {
        {".part", std::nullopt, 0666}, {".part", std::nullopt, 0620}, {".part", 65534, 0644},
        {".part.state", std::nullopt, 0666}, {".part.state", 65534, 0600},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.suffix) + " " + std::to_string(c.mode));
        if (c.owner && ::geteuid() != 0) continue;  // only root can give a file away
        const fs::path dir = scratch.path() / std::to_string(n++);
        fs::create_directories(dir);
        const std::string target = (dir / "x.bin").string();
        {
            PartFile part(target, "\"v1\"");
            write(part, "planted");
        }
        const std::string planted = target + c.suffix;
        if (c.owner) {
            ASSERT_EQ(::chown(planted.c_str(), *c.owner, *c.owner), 0);
        }
        ASSERT_EQ(::chmod(planted.c_str(), c.mode), 0);
        EXPECT_FALSE(PartFile::leftover(target));
        PartFile fresh(target);
        EXPECT_EQ(fresh.path(), target + ".brenvik.part");
        write(fresh, "fresh");
        fresh.commit();
        EXPECT_EQ(read_file(target), "fresh");
        EXPECT_EQ(read_file(target + ".part"), "planted");
        EXPECT_EQ(names_in(dir), (std::vector<std::string>{"x.bin", "x.bin.part", "x.bin.part.state"}));
    }
}

// Whatever holds a partial name without our mark is somebody's file: never removed, truncated or
// written through. The download takes the second partial name instead.
TEST(PartFile, AFileThisProgramDidNotMakeAtThePartNameIsLeftAlone) {
    const util::testing::ScratchDirectory scratch("part-foreign");
    struct Case {
        const char* name;
        std::function<void(const fs::path& part, const fs::path& victim)> plant;
        bool at_mark = false;  // planted at the mark's name instead of the partial file's
    };
    const Case cases[] = {
        {"a finished file of that name", [](const fs::path& p, const fs::path&) { write_file(p, "a user's file"); }},
        {"an empty file", [](const fs::path& p, const fs::path&) { write_file(p, ""); }},
        {"a symbolic link", [](const fs::path& p, const fs::path& v) { fs::create_symlink(v, p); }},
        {"a hard link", [](const fs::path& p, const fs::path& v) { fs::create_hard_link(v, p); }},
        {"a directory", [](const fs::path& p, const fs::path&) { fs::create_directory(p); }},
        {"a file at the mark's name", [](const fs::path& p, const fs::path&) { write_file(p, "notes"); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = scratch.path() / c.name;
        fs::create_directories(dir);
        const fs::path victim = dir / "victim.txt";
        write_file(victim, "not yours");
        const fs::path target = dir / "x.bin";
        const fs::path planted = dir / (c.at_mark ? "x.bin.part.state" : "x.bin.part");
        c.plant(planted, victim);
        const std::vector<std::string> before = names_in(dir);
        {
            PartFile part(target.string());
            EXPECT_EQ(part.path(), (dir / "x.bin.brenvik.part").string());
            write(part, "the download");
            part.commit();
        }
        EXPECT_EQ(read_file(target), "the download");
        EXPECT_EQ(read_file(victim), "not yours");
        std::vector<std::string> after = before;
        after.push_back("x.bin");
        std::sort(after.begin(), after.end());
        EXPECT_EQ(names_in(dir), after);  // the planted file is still there, and no mark is left
        EXPECT_TRUE(fs::exists(fs::symlink_status(planted)));
    }
}

TEST(PartFile, WhenNeitherPartialNameIsFreeTheDownloadFailsNamingThem) {
    const util::testing::ScratchDirectory scratch("part-no-slot");
    const fs::path target = scratch.path() / "x.bin";
    write_file(scratch.path() / "x.bin.part", "mine");
    write_file(scratch.path() / "x.bin.brenvik.part.state", "mine too");
    EXPECT_EQ(error_of<DrsError>([&] { PartFile part(target.string()); }),
              "cannot fetch '" + target.string() + "': '" + target.string() + ".part' and '" + target.string() +
                  ".brenvik.part.state' hold files this program did not make, and are left alone; move them "
                  "away to fetch it");
    EXPECT_EQ(names_in(scratch.path()), (std::vector<std::string>{"x.bin.brenvik.part.state", "x.bin.part"}));
    EXPECT_EQ(read_file(scratch.path() / "x.bin.part"), "mine");
}

// A leftover of ours is found again and replaced; one without bytes is not left at all.
TEST(PartFile, APartialDownloadOfOursIsReusedAndAnEmptyOneRemoved) {
    const util::testing::ScratchDirectory scratch("part-ours");
    const fs::path target = scratch.path() / "x.bin";
    { PartFile empty(target.string()); }
    EXPECT_EQ(names_in(scratch.path()), std::vector<std::string>{});
    {
        PartFile half(target.string());
        write(half, "half");
    }
    EXPECT_EQ(names_in(scratch.path()), (std::vector<std::string>{"x.bin.part", "x.bin.part.state"}));
    EXPECT_EQ(read_file(scratch.path() / "x.bin.part"), "half");
    PartFile again(target.string());
    EXPECT_EQ(again.path(), target.string() + ".part");
    write(again, "whole");
    EXPECT_TRUE(again.commit());
    EXPECT_EQ(read_file(target), "whole");
    EXPECT_EQ(names_in(scratch.path()), std::vector<std::string>{"x.bin"});
}

// Only a partial file of ours that holds bytes is resumed, from the slot a new one would take.
TEST(PartFile, ALeftoverOfOursWithBytesIsResumedAndNothingElse) {
    const util::testing::ScratchDirectory scratch("part-leftover");
    const fs::path target = scratch.path() / "x.bin";
    EXPECT_FALSE(PartFile::leftover(target.string()));  // nothing there
    { PartFile empty(target.string()); }
    EXPECT_FALSE(PartFile::leftover(target.string()));  // an empty one is not worth resuming

    write_file(scratch.path() / "x.bin.part", "mine");  // a user's own file takes the first slot
    {
        PartFile half(target.string());
        ASSERT_EQ(half.path(), target.string() + ".brenvik.part");
        write(half, "half");
        half.set_validator("\"etag-1\"");
    }
    std::optional<PartFile> left = PartFile::leftover(target.string());
    ASSERT_TRUE(left);
    EXPECT_EQ(left->path(), target.string() + ".brenvik.part");
    EXPECT_EQ(left->size(), 4u);
    EXPECT_EQ(left->validator(), "\"etag-1\"");
    write(*left, "+rest");
    EXPECT_EQ(read_file(left->path()), "half+rest");
    left->restart("");
    EXPECT_EQ(left->size(), 0u);
    EXPECT_FALSE(left->resumed());
    write(*left, "new");
    EXPECT_TRUE(left->commit());
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(read_file(scratch.path() / "x.bin.part"), "mine");  // untouched throughout
}

// What the first reply called the object is in the mark from the moment the file exists; one
// that could garble the mark (a line end in it) is not kept.
TEST(PartFile, AValidatorGivenAtCreationIsReadBackWithTheLeftover) {
    const util::testing::ScratchDirectory scratch("part-validator");
    const std::vector<std::pair<std::string, std::string>> cases{
        {"\"etag-0\"", "\"etag-0\""}, {"Tue, 15 Dec 2026 10:00:00 GMT", "Tue, 15 Dec 2026 10:00:00 GMT"},
        {"two\nlines", ""}, {"", ""}};
    for (const auto& [given, kept] : cases) {
        SCOPED_TRACE(given);
        const fs::path target = scratch.path() / "x.bin";
        {
            PartFile part(target.string(), given);
            EXPECT_EQ(part.validator(), given);
            write(part, "abc");
        }
        std::optional<PartFile> left = PartFile::leftover(target.string());
        // Without a validator kept, nothing can tell whether the object changed since: not resumed.
        if (kept.empty()) {
            EXPECT_FALSE(left);
            PartFile(target.string()).discard();
            continue;
        }
        ASSERT_TRUE(left);
        EXPECT_EQ(left->validator(), kept);
        EXPECT_EQ(left->size(), 3u);
        left->discard();
    }
}

// A removed partial file's inode number goes to the next file made, at once on most file
// systems: a user's own file put at the partial name then has the number the mark records. Only
// the birth time tells it apart; it is neither resumed, nor removed, nor replaced.
TEST(PartFile, AFileGivenTheInodeNumberOfARemovedPartialFileIsNotOurs) {
    const util::testing::ScratchDirectory scratch("part-reused-inode");
    const std::string target = scratch.str() + "/mid.bin";
    const std::string part_path = target + ".part";
    {
        PartFile part(target, "\"v1\"");
        write(part, "half of the download");
    }
    const ino_t inode = file_id(part_path)->inode;
    fs::remove(part_path);
    // Other numbers freed meanwhile (the directory's lock file) may come first: a few files are
    // made, and the one given the partial file's number is put at its name.
    bool reused = false;
    for (int n = 0; n < 8 && !reused; ++n) {
        const std::string notes = scratch.str() + "/notes-" + std::to_string(n);
        write_file(notes, "alice's notes\n");
        reused = file_id(notes)->inode == inode;
        if (reused) fs::rename(notes, part_path);
    }
    for (int n = 0; n < 8; ++n) fs::remove(scratch.str() + "/notes-" + std::to_string(n));
    if (!reused) GTEST_SKIP() << "the file system never gave the new file the freed inode number";
    EXPECT_FALSE(PartFile::leftover(target));
    {
        PartFile fresh(target, "\"v1\"");
        EXPECT_EQ(fresh.path(), target + ".brenvik.part");
        write(fresh, "the download");
        EXPECT_TRUE(fresh.commit());
    }
    EXPECT_EQ(read_file(target), "the download");
    EXPECT_EQ(read_file(part_path), "alice's notes\n");
}

// A mark of an earlier version names its partial file by device and inode alone, which can't tell
// it from a later file given the same number: where the file system keeps birth times, it names no
// file that has one (where it keeps none, it names the file by its inode, as before).
TEST(PartFile, AMarkWithoutABirthTimeOwnsNoFileWithBytes) {
    const util::testing::ScratchDirectory scratch("part-old-mark");
    const std::string target = scratch.str() + "/x.bin";
    write_file(target + ".part", "bytes of an earlier version");
    const FileId id = *file_id(target + ".part");
    if (!birth_of(target + ".part")) GTEST_SKIP() << "no birth times here: such a mark names the file, as before";
    write_file(target + ".part.state", "brenvik-cli partial download\npart " + std::to_string(id.device) + " " +
                                           std::to_string(id.inode) + "\nvalidator \"v1\"\n");
    ASSERT_EQ(::chmod((target + ".part.state").c_str(), 0600), 0);
    EXPECT_FALSE(PartFile::leftover(target));
    {
        PartFile fresh(target);
        EXPECT_EQ(fresh.path(), target + ".brenvik.part");
    }
    EXPECT_EQ(read_file(target + ".part"), "bytes of an earlier version");
}

// A leftover of ours at the second partial name (the first was taken when it began) is resumed
// once the first name is free again; one not worth resuming is removed, never left for good.
TEST(PartFile, ALeftoverAtTheSecondNameIsResumedOrRemovedOnceTheFirstIsFree) {
    const util::testing::ScratchDirectory scratch("part-second-slot");
    const std::string target = scratch.str() + "/x.bin";
    for (const std::string validator : {"\"v1\"", ""}) {
        SCOPED_TRACE(validator);
        write_file(target + ".part", "mine");
        {
            PartFile half(target, validator);
            ASSERT_EQ(half.path(), target + ".brenvik.part");
            write(half, "half");
        }
        fs::remove(target + ".part");
        std::optional<PartFile> left = PartFile::leftover(target);
        if (validator.empty()) {
            EXPECT_FALSE(left);
            EXPECT_EQ(names_in(scratch.path()), std::vector<std::string>{});
            PartFile fresh(target);
            EXPECT_EQ(fresh.path(), target + ".part");
            continue;
        }
        ASSERT_TRUE(left);
        EXPECT_EQ(left->path(), target + ".brenvik.part");
        EXPECT_EQ(left->size(), 4u);
        write(*left, "+rest");
        EXPECT_TRUE(left->commit());
        EXPECT_EQ(read_file(target), "half+rest");
        EXPECT_EQ(names_in(scratch.path()), std::vector<std::string>{"x.bin"});
        fs::remove(target);
    }
}

// In a directory everyone may write (mode 1777), a mark another user keeps from the running user
// is not ours: it is left alone, and the download takes the second partial name, or fails naming
// both when that one is taken too. Root makes the files; the download runs as 65534, in a child.
TEST(PartFile, AMarkTheRunningUserCannotReadIsNotOurs) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to keep a file from another user";
    const util::testing::ScratchDirectory scratch("part-unreadable-mark");
    fs::permissions(scratch.path(), fs::perms::all | fs::perms::sticky_bit);
    const std::string target = scratch.str() + "/x.bin";
    const std::string taken = scratch.str() + "/y.bin";  // its second partial name is taken too
    for (const std::string& mark : {target + ".part.state", taken + ".part.state"}) {
        write_file(mark, "root's own notes\n");
        ASSERT_EQ(::chmod(mark.c_str(), 0600), 0);
    }
    write_file(taken + ".brenvik.part", "root's own file\n");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(10);
        try {
            if (PartFile::leftover(target)) ::_exit(1);
            PartFile part(target);
            if (part.path() != target + ".brenvik.part") ::_exit(2);
            write(part, "the download");
            if (!part.commit() || read_file(target) != "the download") ::_exit(3);
        } catch (const DrsError&) {
            ::_exit(4);
        }
        const std::string refused = error_of<DrsError>([&] { PartFile part(taken); });
        ::_exit(refused == "cannot fetch '" + taken + "': '" + taken + ".part.state' and '" + taken +
                               ".brenvik.part' hold files this program did not make, and are left alone; move "
                               "them away to fetch it"
                    ? 0
                    : 5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a leftover, 2: another name, 3: not put in place, 4: refused, "
                                         "5: both names taken and not refused so";
    EXPECT_EQ(read_file(target + ".part.state"), "root's own notes\n");
    EXPECT_EQ(read_file(taken + ".brenvik.part"), "root's own file\n");
}

// A run killed between writing its mark and naming the partial file in it leaves a claim: the
// partial file is then ours only while it is empty, since no byte is written before it is named.
TEST(PartFile, AClaimWithoutItsPartialFileOwnsOnlyAnEmptyOne) {
    const util::testing::ScratchDirectory scratch("part-claim");
    const fs::path target = scratch.path() / "x.bin";
    write_file(scratch.path() / "x.bin.part.state", "brenvik-cli partial download\n");
    write_file(scratch.path() / "x.bin.part", "");
    EXPECT_EQ(PartFile(target.string()).path(), target.string() + ".part");

    write_file(scratch.path() / "x.bin.part.state", "brenvik-cli partial download\n");
    write_file(scratch.path() / "x.bin.part", "somebody's bytes");
    EXPECT_EQ(PartFile(target.string()).path(), target.string() + ".brenvik.part");
    EXPECT_EQ(read_file(scratch.path() / "x.bin.part"), "somebody's bytes");
}

// The mark names a new partial file and its validator before the file gets any byte: no crash
// leaves bytes beside a mark that could not tell a changed object.
TEST(PartFile, ANewPartialFilesMarkHoldsItsValidatorBeforeAnyByte) {
    const util::testing::ScratchDirectory scratch("part-claim-validator");
    const std::string target = scratch.str() + "/x.bin";
    PartFile part(target, "\"v1\"");
    const PartMark mark = read_mark(target + ".part.state");
    EXPECT_EQ(mark.kind, PartMark::Kind::names);
    EXPECT_EQ(mark.part, (PartId{*file_id(part.path()), birth_of(part.path())}));
    EXPECT_EQ(mark.validator, "\"v1\"");
    EXPECT_EQ(fs::file_size(part.path()), 0u);
}

// Marks a crash mid-way through writing one could leave beside a partial file with bytes (only
// the claim, a named file without its validator, a validator line cut short): none is resumed,
// so no Range ever goes out without the If-Range that would tell a changed object.
TEST(PartFile, AMarkCutShortBesideBytesIsNeverResumed) {
    const util::testing::ScratchDirectory scratch("part-cut-mark");
    struct Case {
        const char* what;
        std::string rest;  // after the first line; "@" stands for the partial file's part line
        std::string slot;  // where a new partial file then goes
    };
    const Case cases[] = {
        {"the claim alone", "", ".brenvik.part"},
        {"no validator", "@", ".part"},
        {"a validator line cut short", "@validator \"v1", ".part"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string target = scratch.str() + "/" + std::to_string(n++);
        {
            PartFile part(target, "\"v1\"");
            write(part, "bytes of the old version");
        }
        const PartId id{*file_id(target + ".part"), birth_of(target + ".part")};
        const std::string first_line = "brenvik-cli partial download\n";
        std::string rest = c.rest;
        if (rest.starts_with("@")) rest = mark_text(id, "").substr(first_line.size()) + rest.substr(1);
        write_file(target + ".part.state", first_line + rest);
        ASSERT_EQ(::chmod((target + ".part.state").c_str(), 0600), 0);
        EXPECT_FALSE(PartFile::leftover(target, 100, Resume::in_order));
        EXPECT_FALSE(PartFile::leftover(target, 100, Resume::in_ranges));
        EXPECT_EQ(PartFile(target, "\"v2\"").path(), target + c.slot);
    }
}

// A file that arrived wrong must not take the place of one that may be right.
TEST(PartFile, ACommitThatKeepsAnExistingFileLeavesBothAsTheyAre) {
    const util::testing::ScratchDirectory scratch("part-keep");
    const fs::path target = scratch.path() / "x.bin";
    write_file(target, "good");
    PartFile part(target.string());
    write(part, "bad");
    EXPECT_FALSE(part.commit(Existing::keep));
    EXPECT_EQ(read_file(target), "good");
    EXPECT_EQ(read_file(target.string() + ".part"), "bad");

    PartFile fresh((scratch.path() / "new.bin").string());
    write(fresh, "bad");
    EXPECT_TRUE(fresh.commit(Existing::keep));
    EXPECT_EQ(read_file(scratch.path() / "new.bin"), "bad");
}

// On a full disk the partial file's space is what later, smaller files need. Needs a tmpfs in a
// mount namespace of its own, so it runs in a child and is skipped where that is not allowed.
TEST(PartFile, AFullDiskRemovesThePartialFile) {
    const util::testing::ScratchDirectory scratch("part-full");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", scratch.str().c_str(), "tmpfs", 0, "size=64k") != 0) {
            ::_exit(77);
        }
        const std::string target = scratch.str() + "/big.bin";
        const std::string piece(4096, 'x');
        try {
            PartFile part(target);
            for (int i = 0; i < 1000; ++i) write(part, piece);
            ::_exit(1);
        } catch (const DrsError& e) {
            const std::string expected = "cannot write '" + target +
                                         ".part': No space left on device; it was removed to free the space (the "
                                         "file is fetched whole next time)";
            if (e.what() != expected) ::_exit(2);
        }
        ::_exit(names_in(scratch.path()).empty() ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private tmpfs can be mounted here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no error, 2: another message, 3: files left";
}


// Written out of order, a partial file's length says nothing: only the ranges its mark records
// are taken again, and every way back to one connection keeps only what is held.
TEST(PartFile, ASegmentedLeftoverResumesOnlyTheRangesItsMarkRecords) {
    const util::testing::ScratchDirectory scratch("part-segments");
    const std::string target = scratch.str() + "/f";
    const std::string bytes = "0123456789abcdefghij";
    {
        PartFile part(target);
        part.set_validator("\"v1\"");
        part.begin_segments(bytes.size());
        part.write_at(10, bytes.data() + 10, 5);
        part.write_at(0, bytes.data(), 4);
        part.mark_done({{10, 15}});
        part.mark_done({{0, 4}});
        part.write_at(4, bytes.data() + 4, 6);  // on disk, never recorded: as if the run died here
        EXPECT_EQ(part.size(), 9u);
    }
    {
        const std::optional<PartFile> left = PartFile::leftover(target, bytes.size(), Resume::in_ranges);
        ASSERT_TRUE(left);
        ASSERT_TRUE(left->segments());
        EXPECT_EQ(left->segments()->total, bytes.size());
        EXPECT_EQ(left->segments()->done.ranges(), (std::vector<ByteRange>{{0, 4}, {10, 15}}));
        EXPECT_EQ(left->held().ranges(), (std::vector<ByteRange>{{0, 4}, {10, 15}}));
        EXPECT_EQ(left->validator(), "\"v1\"");
        EXPECT_EQ(left->segments()->done.prefix_end(), 4u);  // the complete beginning only
        EXPECT_EQ(read_file(left->path()).substr(0, 4), "0123");
    }  // kept for a later attempt: it holds bytes
    // Over one connection: cut to its complete beginning, and written on from there.
    std::optional<PartFile> left = PartFile::leftover(target, bytes.size(), Resume::in_order);
    ASSERT_TRUE(left);
    EXPECT_FALSE(left->segments());
    EXPECT_EQ(left->size(), 4u);
    write(*left, "456789abcdefghij");
    left->commit();
    EXPECT_EQ(read_file(target), bytes);
    EXPECT_EQ(names_in(scratch.path()), (std::vector<std::string>{"f"}));
}

TEST(PartFile, ASegmentedMarkClaimsNoMoreThanTheFileHolds) {
    const util::testing::ScratchDirectory scratch("part-claims");
    const std::string target = scratch.str() + "/f";
    const std::string mark = target + ".part.state";
    {
        PartFile part(target, "\"v1\"");
        part.begin_segments(100);
        part.write_at(0, std::string(50, 'x').data(), 50);
        part.mark_done({{0, 50}});
    }
    // A line a crash cut short, a range past the total: neither counts.
    std::string text = read_file(mark);
    write_file(mark, text + "done 50 60\ndone 60 200\ndone 70 8");
    {
        const std::optional<PartFile> left = PartFile::leftover(target, 100, Resume::in_ranges);
        ASSERT_TRUE(left && left->segments());
        EXPECT_EQ(left->segments()->done.ranges(), (std::vector<ByteRange>{{0, 60}}));
    }
    // Cut short (by hand or by a crash between a cut and its mark): ranges past the end go.
    fs::resize_file(target + ".part", 20);
    std::optional<PartFile> left = PartFile::leftover(target, 100, Resume::in_ranges);
    ASSERT_TRUE(left && left->segments());
    EXPECT_EQ(left->segments()->done.ranges(), (std::vector<ByteRange>{{0, 20}}));
    left->restart("");
    EXPECT_FALSE(left->segments());
    EXPECT_EQ(left->size(), 0u);
    left.reset();
    EXPECT_FALSE(PartFile::leftover(target, 100, Resume::in_ranges));  // nothing held: nothing to resume
}

// A segmented partial file keeps recording as it goes; its log of ranges is folded into what it
// comes to before the mark grows past what is read back.
TEST(PartFile, AManyRangedLogStaysReadable) {
    const util::testing::ScratchDirectory scratch("part-log");
    const std::string target = scratch.str() + "/f";
    constexpr std::uint64_t total = 4000;
    {
        PartFile part(target, "\"v1\"");
        part.begin_segments(total);
        std::vector<ByteRange> batch;
        for (std::uint64_t at = 0; at < total; at += 2) {  // every other byte: 2000 ranges, folded once
            part.write_at(at, "y", 1);
            batch.push_back({at, at + 1});
            if (batch.size() == 100) part.mark_done(std::exchange(batch, {}));
        }
        EXPECT_EQ(part.size(), total / 2);
    }
    EXPECT_LT(fs::file_size(target + ".part.state"), 1024u * 1024u);
    std::optional<PartFile> left = PartFile::leftover(target, total, Resume::in_ranges);
    ASSERT_TRUE(left && left->segments());
    EXPECT_EQ(left->segments()->done.covered(), total / 2);
    EXPECT_EQ(left->segments()->done.ranges().size(), total / 2);
}

}  // namespace
}  // namespace brenvik::drs

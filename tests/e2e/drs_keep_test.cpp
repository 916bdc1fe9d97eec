// What a DRS run may do to the files around it: a file that arrived wrong never takes the place
// of one that is there, a file the program did not make is never removed as a leftover, a full
// disk is given its space back, no empty leftover stays, and with --verify_size a body must have
// the record's size.

#include "file_modes.h"
#include "site.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace brenvik::e2e {
namespace {

class DrsKeep : public DrsRun {};

// The digest is known before the rename: a corrupt download leaves the file that was there, keeps
// its own bytes in the .part file, and is reported and failed. Where no file was, it is put in
// place and reported as a mismatch, as before.
TEST_F(DrsKeep, AChecksumMismatchNeverReplacesAFileThatIsThere) {
    const FileSpec served = add("obj", "a.bin", "/s/a.bin", "bytes that arrived corrupted");
    const std::string good = "the right bytes";
    install.write_file(local("/s/a.bin"), good);
    const Result kept = run({row(served, md5_hex(good))}, {"--checksum"});

    EXPECT_EQ(kept.status, 1);
    EXPECT_TRUE(contains(kept.out, report("a.bin", "obj", "Error Checksum Mismatch")));
    EXPECT_EQ(failure_line(kept.err, "a.bin", "obj"),
              "a.bin (obj): checksum mismatch: expected " + md5_hex(good) + ", got " +
                  md5_hex("bytes that arrived corrupted") + "; '" + shown("/s/a.bin") +
                  "' was left as it was, what arrived is in '" + shown("/s/a.bin") + ".part'");
    EXPECT_EQ(read_file(local("/s/a.bin")), good);
    EXPECT_EQ(read_file(local("/s/a.bin.part")), "bytes that arrived corrupted");

    fs::remove_all(output());
    const Result placed = run({row(served, md5_hex(good))}, {"--checksum"});
    EXPECT_EQ(placed.status, 1);
    EXPECT_TRUE(contains(placed.out, report("a.bin", "obj", "Error Checksum Mismatch")));
    EXPECT_EQ(read_file(local("/s/a.bin")), "bytes that arrived corrupted");
    EXPECT_EQ(tree(output() / "s"), std::set<std::string>{"a.bin"});
}

// A partial file keeps the mode it was made with (writable by its owner alone) until the rename
// that puts it in place goes ahead, whatever the umask: one left beside a file it could not
// replace (a checksum mismatch, a directory at the target) stays ours, and the next run takes it.
TEST_F(DrsKeep, APartialFileThatIsNotPutInPlaceKeepsTheModeItWasMadeWith) {
    const UmaskFor group_writes(002);
    const std::string served = "the bytes the store holds";
    struct Case {
        const char* title;
        std::string manifest_md5;
        bool directory_at_target;
    };
    const Case cases[] = {
        {"a checksum mismatch with a file there", md5_hex("the right bytes"), false},
        {"a directory at the target", md5_hex(served), true},
    };
    const FileSpec file = add("obj", "a.bin", "/s/a.bin", served);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        fs::remove_all(output());
        if (c.directory_at_target) {
            fs::create_directories(local("/s/a.bin/inside"));
        } else {
            install.write_file(local("/s/a.bin"), "the right bytes");
        }
        EXPECT_EQ(run({row(file, c.manifest_md5)}, {"--checksum"}).status, 1);
        EXPECT_EQ(read_file(local("/s/a.bin.part")), served);
        EXPECT_EQ(mode_of(local("/s/a.bin.part")), 0644u);

        fs::remove_all(local("/s/a.bin"));
        const Result rerun = run({row(file)}, {"--checksum"});
        EXPECT_EQ(rerun.status, 0) << rerun.err;
        EXPECT_EQ(read_file(local("/s/a.bin")), served);
        EXPECT_EQ(mode_of(local("/s/a.bin")), 0664u);
        EXPECT_EQ(tree(output() / "s"), std::set<std::string>{"a.bin"});
    }
}

// A file put in place has the mode a fresh download under the current umask gives it, whichever
// run made its partial file and under whichever umask.
TEST_F(DrsKeep, AResumedFileGetsTheModeOfTheRunThatFinishesIt) {
    const FileSpec file = add(portal::generated_file("resumed", 100000, 9));
    for (const auto& [first, second] : {std::pair<mode_t, mode_t>{022, 077}, {077, 022}, {077, 002}}) {
        SCOPED_TRACE(std::to_string(first) + " then " + std::to_string(second));
        fs::remove_all(output());
        portal.clear_faults();
        portal.add_fault(Fault::break_after(40000));
        {
            const UmaskFor mask(first);
            ASSERT_EQ(run({row(file)}, {"--checksum"}).status, 1);
        }
        ASSERT_EQ(tree(output()), (std::set<std::string>{"resumed.part", "resumed.part.state"}));
        portal.clear_faults();
        const UmaskFor mask(second);
        const Result rerun = run({row(file)}, {"--checksum"});
        EXPECT_EQ(rerun.status, 0) << rerun.err;
        EXPECT_EQ(file_md5(output() / "resumed"), portal::md5_of(file));
        EXPECT_EQ(mode_of(output() / "resumed"), 0666u & ~second);
    }
}

// "x.bin.part" is a file of its own here; the row for "x.bin" must not take it for a leftover.
TEST_F(DrsKeep, AFileNamedLikeAPartialDownloadIsNeverRemoved) {
    const FileSpec part_named = add("p", "x.bin.part", "/s/x.bin.part", "a file whose name ends in .part");
    const FileSpec plain = add("x", "x.bin", "/s/x.bin", "the plain file");
    const Result result = run({row(part_named), row(plain)}, {"--checksum", "--processes", "1"});

    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(read_file(local("/s/x.bin.part")), "a file whose name ends in .part");
    EXPECT_EQ(read_file(local("/s/x.bin")), "the plain file");
    EXPECT_EQ(tree(output() / "s"), (std::set<std::string>{"x.bin", "x.bin.part"}));

    // Across runs too: the user's own file at a partial name stays.
    fs::remove(local("/s/x.bin"));
    const Result again = run({row(plain)}, {"--checksum"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(read_file(local("/s/x.bin.part")), "a file whose name ends in .part");
    EXPECT_EQ(read_file(local("/s/x.bin")), "the plain file");
}

// Its own leftover, from a run that broke off, is what a rerun may replace.
TEST_F(DrsKeep, ALeftoverOfAnEarlierRunIsReplacedByTheRerun) {
    const FileSpec file = add(portal::generated_file("big", 100000, 5));
    portal.add_fault(Fault::break_after(5000));
    EXPECT_EQ(run({row(file)}, {"--checksum"}).status, 1);
    EXPECT_EQ(tree(output()), (std::set<std::string>{"big.part", "big.part.state"}));

    portal.clear_faults();
    const Result rerun = run({row(file)}, {"--checksum"});
    EXPECT_EQ(rerun.status, 0) << rerun.err;
    EXPECT_EQ(file_md5(output() / "big"), portal::md5_of(file));
    EXPECT_EQ(tree(output()), (std::set<std::string>{"big"}));
}

// A mark that lost its validator (as a crash while it was rewritten could leave it) can't tell
// whether the object changed: its partial file is fetched anew, never resumed with a Range that
// has no If-Range. Here the object did change, to new bytes of the same size.
TEST_F(DrsKeep, APartialFileWhoseMarkHasNoValidatorIsNeverResumedBlind) {
    const FileSpec file = add(portal::generated_file("blind", 100000, 5));
    portal.add_fault(Fault::break_after(40000));
    ASSERT_EQ(run({row(file)}, {"--checksum"}).status, 1);
    const fs::path mark = output() / "blind.part.state";
    std::string text = read_file(mark);
    const std::size_t validator = text.find("\nvalidator ");
    ASSERT_NE(validator, std::string::npos) << text;
    text.erase(validator + 1, text.find('\n', validator + 1) - validator);
    install.write_file(mark, text);
    portal.clear_faults();
    portal.clear_requests();
    const FileSpec changed = portal.replace_file(portal::generated_file("blind", 100000, 6));

    const Result rerun = run({row(changed)});
    EXPECT_EQ(rerun.status, 0) << rerun.err;
    EXPECT_EQ(file_md5(output() / "blind"), portal::md5_of(changed));
    for (const auto& request : downloads("blind")) {
        EXPECT_FALSE(request.has_header("Range") && !request.has_header("If-Range")) << request.target;
    }
    EXPECT_EQ(tree(output()), std::set<std::string>{"blind"});
}

// On a disk that is full from the start, rows fail without leaving empty files behind.
TEST_F(DrsKeep, NoEmptyPartialFileIsLeftBehind) {
    const SmallDisk disk(output(), "256k");
    if (!disk.mounted()) GTEST_SKIP() << "tmpfs can't be mounted here: " << std::strerror(errno);
    install.write_file(output() / "filler", std::string(256 * 1024, 'f'));  // as much as fits
    const FileSpec a = add("a", "a.bin", "/a.bin", std::string(20000, 'a'));
    const FileSpec b = add("b", "b.bin", "/b.bin", std::string(20000, 'b'));
    const Result result = run({row(a), row(b)}, {"--checksum", "--processes", "1"});

    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(contains(failure_line(result.err, "a.bin", "a"), "No space left on device"));
    EXPECT_TRUE(contains(failure_line(result.err, "b.bin", "b"), "No space left on device"));
    EXPECT_EQ(tree(output()), std::set<std::string>{"filler"});
}

// On a full disk the partial file holds the space later, smaller files need: it goes, and they
// arrive.
TEST_F(DrsKeep, AFullDiskGivesTheSpaceBackForTheNextFiles) {
    const SmallDisk disk(output(), "1m");
    if (!disk.mounted()) GTEST_SKIP() << "tmpfs can't be mounted here: " << std::strerror(errno);
    std::vector<Row> rows{row(add(portal::generated_file("big", 3 << 20, 9).at("/big.bin")))};
    // Its record understates its size: no space is reserved for it, and the disk fills mid-write.
    portal.add_fault(Fault::set_member(Route::drs_object, "size", 1000).for_id("big"));
    for (int i = 0; i < 4; ++i) {
        rows.push_back(row(add("s" + std::to_string(i), "small" + std::to_string(i), "/small" + std::to_string(i),
                               std::string(100000, static_cast<char>('a' + i)))));
    }
    const Result result = run(rows, {"--checksum", "--processes", "1"});

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(failure_line(result.err, "big.bin", "big"),
              "big.bin (big): cannot write '" + absolute_output() + "///big.bin" +
                  ".part': No space left on device; it was removed to free the space (the file is fetched whole "
                  "next time)");
    EXPECT_TRUE(contains(result.err, "1 of 5 files failed\n"));
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(read_file(output() / ("small" + std::to_string(i))), std::string(100000, static_cast<char>('a' + i)));
    }
    EXPECT_EQ(tree(output()), (std::set<std::string>{"small0", "small1", "small2", "small3"}));
}

// --verify_size holds a body to the record's size: stopped at the first byte beyond it, refused
// when short, the file that was there kept. Without the option the record's size is not used.
TEST_F(DrsKeep, VerifySizeHoldsTheBodyToTheRecordsSize) {
    const FileSpec file = add("obj", "a.bin", "/a.bin", std::string(100000, 'n'));
    struct Case {
        std::uint64_t record_size;
        std::string error;  // empty: the file arrives
    };
    const Case cases[] = {
        {100000, ""},
        {99999, "sent more than the record's size of 99999 bytes (--verify_size); stopped"},
        {100001, "ended after 100000 bytes; the record's size is 100001 (--verify_size)"},
        {0, "sent more than the record's size of 0 bytes (--verify_size); stopped"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.record_size);
        fs::remove_all(output());
        install.write_file(local("/a.bin"), "the old file");
        portal.clear_faults();
        portal.add_fault(Fault::set_member(Route::drs_object, "size", c.record_size));

        const Result without = run({row(file)}, {"--checksum"});
        EXPECT_EQ(without.status, 0) << without.err;
        install.write_file(local("/a.bin"), "the old file");

        const Result verified = run({row(file)}, {"--checksum", "--verify_size"});
        if (c.error.empty()) {
            EXPECT_EQ(verified.status, 0) << verified.err;
            EXPECT_EQ(read_file(local("/a.bin")), std::string(100000, 'n'));
            continue;
        }
        EXPECT_EQ(verified.status, 1);
        EXPECT_TRUE(contains(failure_line(verified.err, "a.bin", "obj"), c.error));
        EXPECT_TRUE(lacks(verified.out, "File Name:"));
        EXPECT_EQ(read_file(local("/a.bin")), "the old file");
    }
}

// A value from a reply that would go into a header or a URL is checked, and never shown.
TEST_F(DrsKeep, ReplyValuesWithControlCharactersAreRefusedUnshown) {
    const FileSpec file = add("obj", "a.bin", "/a.bin", "payload");
    struct Case {
        const char* title;
        Fault fault;
        std::string message;
        int status;
    };
    const Case cases[] = {
        {"access token", Fault::set_member(Route::login, "access_token", "tok\r\nHost: evil.example"),
         "member \"access_token\" of the reply holds a control character or a space; refused", 1},
        {"download URL", Fault::set_member(Route::drs_access, "url", "${base}/files/obj\r\nX-Evil: evil.example"),
         "member \"url\" of the access reply holds a control character or a space; refused", 1},
        {"access id",
         Fault::set_member(Route::drs_object, "access_methods",
                           nlohmann::json::array({{{"type", "https"}, {"access_id", "a\r\nevil.example"}}})),
         "member \"access_id\" of the object reply holds a control character or a space; refused", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        portal.clear_faults();
        portal.clear_requests();
        portal.add_fault(c.fault);
        const Result result = run({row(file)}, {"--checksum"});

        EXPECT_EQ(result.status, c.status);
        EXPECT_TRUE(contains(result.err, c.message));
        EXPECT_TRUE(lacks(result.err + result.out, "evil.example"));
        EXPECT_EQ(portal.count(Route::file), 0u);
        for (const auto& request : portal.requests()) EXPECT_FALSE(request.header("X-Evil"));
    }
}

// A record nested 200,000 levels deep once overflowed a worker's stack while it was copied.
TEST_F(DrsKeep, ADeeplyNestedRecordFailsItsRowNotTheWorker) {
    const FileSpec deep = add("deep", "d.bin", "/d.bin", "payload");
    const FileSpec next = add("next", "n.bin", "/n.bin", "next payload");
    const std::string body = R"({"id":"deep","checksums":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
    portal.add_fault(Fault::reply(Route::drs_object, 200, body).for_id("deep"));
    const Result result = run({row(deep), row(next)}, {"--checksum", "--processes", "1"});

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(failure_line(result.err, "d.bin", "deep"),
              "d.bin (deep): " + portal.drs_endpoint() + "/deep: the DRS object reply nests deeper than 256 levels");
    EXPECT_TRUE(lacks(result.err, "worker process"));
    EXPECT_EQ(read_file(output() / "n.bin"), "next payload");
}

}  // namespace
}  // namespace brenvik::e2e

// Reruns and audits: --skip_existing finds complete files without fetching them, --results gives
// every row of the run one line whatever the ending, --failed_manifest lists what is left, and
// --shard splits one manifest between runs that know nothing of each other.

#include "cli/manifest/manifest.h"
#include "process_watch.h"
#include "site.h"

#include <csignal>
#include <map>

namespace brenvik::e2e {
namespace {

using Cells = std::vector<std::string>;

const Cells results_header{"status",   "identifier", "file_name", "path",  "bytes",
                           "md5",      "attempts",   "seconds",   "error", "position"};

class Rerun : public DrsRun {
protected:
    Rerun() = default;
    explicit Rerun(const InstallOptions& options) : DrsRun(options) {}

    fs::path work(const std::string& name) const { return install.work_dir() / name; }

    // The results file through the program's own manifest reader; the header checked.
    cli::Manifest results(const std::string& name = "results.tsv") const {
        cli::Manifest read = cli::read_manifest(work(name).string());
        EXPECT_EQ(read.columns, results_header);
        return read;
    }

    // identifier -> status, from a results file.
    std::map<std::string, std::string> statuses(const cli::Manifest& read) const {
        std::map<std::string, std::string> found;
        for (const Cells& row : read.rows) EXPECT_TRUE(found.emplace(row[1], row[0]).second) << "twice: " << row[1];
        return found;
    }

    std::size_t count(portal::Route route, const std::string& id) const {
        std::size_t n = 0;
        for (const auto& r : requests_for(id)) n += r.route == route ? 1u : 0u;
        return n;
    }
};

// A rerun after a complete run asks for the records only, and its reports are those of the first run.
TEST_F(Rerun, ACompleteRunRerunWithSkipExistingFetchesNothingAndPrintsTheSameReports) {
    std::vector<Row> rows;
    for (int i = 0; i < 5; ++i) {
        rows.push_back(row(add("f" + std::to_string(i), "f" + std::to_string(i) + ".txt",
                               "/s" + std::to_string(i % 2) + "/f" + std::to_string(i) + ".txt",
                               "bytes of file " + std::to_string(i))));
    }
    for (const std::vector<std::string>& check : {std::vector<std::string>{}, std::vector<std::string>{"--checksum"}}) {
        SCOPED_TRACE(check.empty() ? "size only" : "with --checksum");
        fs::remove_all(output());
        std::vector<std::string> one = check;
        one.insert(one.end(), {"--processes", "1"});
        const Result first = run(rows, one);
        ASSERT_EQ(first.status, 0) << first.err;
        portal.clear_requests();

        one.push_back("--skip_existing");
        const Result again = run(rows, one);
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(again.out, first.out);
        EXPECT_EQ(again.err, first.err);
        EXPECT_EQ(portal.count(portal::Route::drs_object), rows.size());
        EXPECT_EQ(portal.count(portal::Route::drs_access), 0u);
        EXPECT_EQ(portal.count(portal::Route::file), 0u);
    }
}

// Only the MD5 tells a corrupt file of the right size: without --checksum it is taken as complete
// (the documented limit), with it fetched again and put right.
TEST_F(Rerun, ACorruptTargetOfTheRightSizeIsFetchedAgainOnlyWithChecksum) {
    const FileSpec file = add("c", "c.bin", "/s/c.bin", "the right bytes!");
    const std::string corrupt = "the wrong bytes!";
    ASSERT_EQ(corrupt.size(), std::string("the right bytes!").size());
    install.write_file(output() / "s/c.bin", corrupt);

    const Result sized = run({row(file)}, {"--skip_existing"});
    EXPECT_EQ(sized.status, 0) << sized.err;
    EXPECT_EQ(count(portal::Route::file, "c"), 0u);
    EXPECT_EQ(read_file(output() / "s/c.bin"), corrupt);

    const Result checked = run({row(file)}, {"--skip_existing", "--checksum"});
    EXPECT_EQ(checked.status, 0) << checked.err;
    EXPECT_TRUE(contains(checked.out, report("c.bin", "c", "Successful")));
    EXPECT_EQ(count(portal::Route::file, "c"), 1u);
    EXPECT_EQ(read_file(output() / "s/c.bin"), "the right bytes!");
}

// One run with every ending a finished row can have, read back cell by cell.
TEST_F(Rerun, TheResultsFileOfAMixedRunReadsBackCellByCell) {
    const FileSpec fetched = add("get", "get.txt", "/s/get.txt", "fetched bytes");
    const FileSpec skipped = add("have", "have\tname.txt", "/s/have.txt", "already here");
    const FileSpec wrong = add("bad", "bad.txt", "/s/bad.txt", "what the portal has");
    install.write_file(output() / "s/have\tname.txt", "already here");
    portal.add_fault(Fault::reply(Route::drs_object, 404, R"({"msg":"no such object"})").for_id("gone"));
    const Row gone{"gone", "gone.txt", "/s/gone.txt", md5_hex("x")};
    const Result result = run({row(fetched), row(skipped), row(wrong, md5_hex("other")), gone},
                              {"--skip_existing", "--checksum", "--results", "results.tsv", "--processes", "1"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(last_line(result.err), "2 of 4 files failed");

    const cli::Manifest read = results();
    ASSERT_EQ(read.rows.size(), 4u);
    const Cells expected[] = {
        {"fetched", "get", "get.txt", "/s/get.txt", "13", md5_hex("fetched bytes"), "1"},
        {"skipped", "have", "have\tname.txt", "/s/have.txt", "12", md5_hex("already here"), "1"},
        {"mismatch", "bad", "bad.txt", "/s/bad.txt", "19", md5_hex("what the portal has"), "1"},
        {"failed", "gone", "gone.txt", "/s/gone.txt", "", "", "1"},
    };
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(expected[i][0]);
        const Cells& got = read.rows[i];
        ASSERT_EQ(got.size(), results_header.size());
        EXPECT_EQ(Cells(got.begin(), got.begin() + 7), expected[i]);
        EXPECT_GE(std::stod(got[7]), 0.0);
        EXPECT_LT(std::stod(got[7]), 60.0);
    }
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(read.rows[i][9], std::to_string(i + 1)) << read.rows[i][1];
    EXPECT_EQ(read.rows[0][8], "");
    EXPECT_EQ(read.rows[1][8], "");
    EXPECT_EQ("bad.txt (bad): " + read.rows[2][8], failure_line(result.err, "bad.txt", "bad"));
    EXPECT_EQ("gone.txt (gone): " + read.rows[3][8], failure_line(result.err, "gone.txt", "gone"));
}

// Files that stall until the test stops the run: two running on two workers, the rest waiting.
class StoppedRun : public Rerun {
protected:
    static constexpr std::uint64_t arrived = 40000;
    static InstallOptions patient() {
        InstallOptions o;
        o.stall_timeout = 60;
        return o;
    }
    StoppedRun() : Rerun(patient()) {}

    std::vector<Row> stalled_rows(std::size_t count) {
        std::vector<Row> rows;
        for (std::size_t i = 0; i < count; ++i) {
            const std::string id = "g" + std::to_string(i);
            rows.push_back(row(add(portal::generated_file(id, 100000, 7).at("/big/" + id + ".bin"))));
        }
        return rows;
    }

    std::size_t stalled() const {
        std::size_t n = 0;
        std::error_code none;  // the output directory is made by the run
        for (const auto& entry : fs::recursive_directory_iterator(output(), none)) {
            if (entry.path().extension() == ".part" && entry.file_size(none) == arrived) ++n;
        }
        return n;
    }
};

// Stopped mid-run by SIGINT: the two rows under way are interrupted, the rest not started, and the
// failed manifest holds them all; a rerun with it fetches exactly those.
TEST_F(StoppedRun, AfterSigintEveryRowHasItsLineAndTheFailedManifestRunsWhatIsLeft) {
    const FileSpec done = add("done", "done.txt", "/s/done.txt", "small and quick");
    std::vector<Row> rows{row(done)};
    for (const Row& r : stalled_rows(4)) rows.push_back(r);
    portal.add_fault(Fault::stall_after(arrived, 60).for_id("g0"));
    portal.add_fault(Fault::stall_after(arrived, 60).for_id("g1"));
    Process cli =
        install.start(args(rows, {"--results", "results.tsv", "--failed_manifest", "left.tsv", "--processes", "2"}));
    ASSERT_TRUE(eventually([&] { return stalled() == 2; })) << cli.err();
    const Result stopped = cli.signal_and_wait(SIGINT);
    ASSERT_EQ(stopped.status, 130) << stopped.err;

    const std::map<std::string, std::string> expected{{"done", "fetched"},
                                                      {"g0", "interrupted"},
                                                      {"g1", "interrupted"},
                                                      {"g2", "not_started"},
                                                      {"g3", "not_started"}};
    // Batches of one row: "done" and g0 go first, then whichever worker is free takes g1.
    EXPECT_EQ(statuses(results()), expected);
    const cli::Manifest left = cli::read_manifest(work("left.tsv").string());
    EXPECT_EQ(left.columns, (Cells{"DRS_ID", "FILE_NAME", "PATH", "MD5_CHECKSUM"}));
    ASSERT_EQ(left.rows.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(left.rows[i], rows[i + 1]);

    portal.clear_faults();
    portal.clear_requests();
    const Result rerun = Site::run(work("left.tsv"), {"--checksum", "--results", "again.tsv"}, "out", 90s);
    EXPECT_EQ(rerun.status, 0) << rerun.err;
    EXPECT_EQ(count(portal::Route::drs_object, "done"), 0u);
    // Object requests, not downloads: the stalled downloads of the stopped run may be logged late.
    for (const char* id : {"g0", "g1", "g2", "g3"}) EXPECT_EQ(count(portal::Route::drs_object, id), 1u) << id;
    EXPECT_EQ(portal.count(portal::Route::drs_object), 4u);
    const std::map<std::string, std::string> fetched{
        {"g0", "fetched"}, {"g1", "fetched"}, {"g2", "fetched"}, {"g3", "fetched"}};
    EXPECT_EQ(statuses(results("again.tsv")), fetched);
}

// SIGKILL gives the main process no chance to finish the file: the lines of the rows that ended
// are there, each whole, and nothing else.
TEST_F(StoppedRun, AfterSigkillTheResultsFileHoldsEveryFinishedRowWhole) {
    std::vector<Row> rows;
    for (int i = 0; i < 3; ++i) {
        rows.push_back(row(add("q" + std::to_string(i), "q" + std::to_string(i) + ".txt",
                               "/s/q" + std::to_string(i) + ".txt", "quick " + std::to_string(i))));
    }
    for (const Row& r : stalled_rows(1)) rows.push_back(r);
    portal.add_fault(Fault::stall_after(arrived, 60));
    Process cli = install.start(args(rows, {"--results", "results.tsv", "--processes", "1"}));
    ASSERT_TRUE(eventually([&] { return stalled() == 1; })) << cli.err();
    (void)cli.signal_and_wait(SIGKILL);
    EXPECT_TRUE(eventually([] { return live_descendants(::getpid()).empty(); }, 10s));

    const std::string text = read_file(work("results.tsv"));
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n') << "no half line";
    EXPECT_EQ(statuses(results()),
              (std::map<std::string, std::string>{{"q0", "fetched"}, {"q1", "fetched"}, {"q2", "fetched"}}));
}

// Four runs side by side, each with its shard of one manifest: every row fetched once, by one of them.
TEST_F(Rerun, FourShardsSideBySideCoverTheManifestExactlyOnce) {
    std::vector<Row> rows;
    for (int i = 0; i < 18; ++i) {
        rows.push_back(row(add("r" + std::to_string(i), "r" + std::to_string(i) + ".txt",
                               "/s/r" + std::to_string(i) + ".txt", "row " + std::to_string(i))));
    }
    // Written once: rewritten for each run, it could be read half-written by the runs already started.
    const fs::path manifest = manifest_of(rows);
    std::vector<Process> runs;
    for (int k = 1; k <= 4; ++k) {
        const std::string shard = std::to_string(k) + "/4";
        runs.push_back(install.start(Site::args(
            manifest, {"--shard", shard, "--results", "shard" + std::to_string(k) + ".tsv", "--processes", "1"}, "out")));
    }
    std::map<std::string, int> shard_of;
    std::map<std::string, std::string> position_of;
    for (int k = 1; k <= 4; ++k) {
        const Result r = runs[static_cast<std::size_t>(k - 1)].wait(90s);
        EXPECT_EQ(r.status, 0) << r.err;
        const cli::Manifest read = results("shard" + std::to_string(k) + ".tsv");
        EXPECT_EQ(occurrences(r.out, "File Name: "), read.rows.size());
        for (const Cells& line : read.rows) {
            EXPECT_EQ(line[0], "fetched");
            EXPECT_TRUE(shard_of.emplace(line[1], k).second) << line[1] << " in two shards";
            position_of[line[1]] = line[9];
        }
    }
    ASSERT_EQ(shard_of.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(shard_of[rows[i][0]], static_cast<int>(i % 4) + 1) << rows[i][0];
        EXPECT_EQ(position_of[rows[i][0]], std::to_string(i + 1)) << "the whole manifest's, not the shard's";
        EXPECT_EQ(count(portal::Route::file, rows[i][0]), 1u) << rows[i][0];
    }
}

// A row listed twice has a line for each place it has in the manifest, each naming its own
// position, also in a shard.
TEST_F(Rerun, AResultsLineNamesItsRowsPlaceEvenForARowListedTwice) {
    const Row twice = row(add("twice", "twice.txt", "/s/twice.txt", "listed twice"));
    const Row once = row(add("once", "once.txt", "/s/once.txt", "listed once"));
    const Row gone{"gone", "gone.txt", "/s/gone.txt", md5_hex("x")};
    const std::vector<Row> rows{twice, once, gone, twice, once, twice};
    const struct {
        const char* shard;
        std::multimap<std::string, std::string> lines;  // position -> identifier
    } cases[] = {
        {"1/1", {{"1", "twice"}, {"2", "once"}, {"3", "gone"}, {"4", "twice"}, {"5", "once"}, {"6", "twice"}}},
        {"2/2", {{"2", "once"}, {"4", "twice"}, {"6", "twice"}}},
        {"1/3", {{"1", "twice"}, {"4", "twice"}}},
        {"3/3", {{"3", "gone"}, {"6", "twice"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shard);
        const Result r = run(rows, {"--shard", c.shard, "--results", "results.tsv", "--processes", "1"});
        EXPECT_EQ(r.status, std::string(c.shard) == "2/2" || std::string(c.shard) == "1/3" ? 0 : 1) << r.err;
        std::multimap<std::string, std::string> lines;
        for (const Cells& line : results().rows) lines.emplace(line[9], line[1]);
        EXPECT_EQ(lines, c.lines);
    }
}

// A stopped shard's interrupted and not_started lines name their rows' positions too: of one
// worker, the shard's first row is fetched, the second stalls, the third waits.
TEST_F(StoppedRun, TheLinesOfAStoppedRunNameTheirPositions) {
    const std::vector<Row> rows = stalled_rows(6);
    portal.add_fault(Fault::stall_after(arrived, 60).for_id("g2"));
    Process cli = install.start(args(rows, {"--results", "results.tsv", "--shard", "1/2", "--processes", "1"}));
    ASSERT_TRUE(eventually([&] { return stalled() == 1; })) << cli.err();
    const Result stopped = cli.signal_and_wait(SIGTERM);
    ASSERT_EQ(stopped.status, 143) << stopped.err;
    std::map<std::string, std::string> found;  // identifier -> status and position
    for (const Cells& line : results().rows) found[line[1]] = line[0] + " " + line[9];
    EXPECT_EQ(found, (std::map<std::string, std::string>{{"g0", "fetched 1"}, {"g2", "interrupted 3"}, {"g4", "not_started 5"}}));
}

// The recipe of the README followed literally: three shards side by side, each with a results file
// and a failed manifest; then each failed manifest rerun as the manifest with the same other
// options (so its failed manifest is itself), shards 1 and 3 with their --shard again, shard 2
// without it. Every row is fetched exactly once over all the runs, and nothing is left.
TEST_F(Rerun, TheShardRerunRecipeFetchesEveryRowLeftExactlyOnce) {
    std::vector<Row> rows;
    for (int i = 1; i <= 12; ++i) {
        rows.push_back(row(add("r" + std::to_string(i), "r" + std::to_string(i) + ".txt",
                               "/s/r" + std::to_string(i) + ".txt", "row " + std::to_string(i))));
    }
    // Rows 1 and 4 of shard 1, 2, 5 and 8 of shard 2, 6 of shard 3 fail once.
    for (const char* id : {"r1", "r4", "r2", "r5", "r8", "r6"}) {
        portal.add_fault(Fault::reply(Route::drs_object, 500, R"({"msg":"busy"})").for_id(id).limit(1));
    }
    const fs::path manifest = manifest_of(rows, "files.tsv");
    const auto options = [](int k, bool sharded) {
        const std::string n = std::to_string(k);
        std::vector<std::string> extra{"--checksum", "--skip_existing", "--processes", "1"};
        extra.insert(extra.end(), {"--results", "results-" + n + ".tsv"});
        extra.insert(extra.end(), {"--failed_manifest", "left-" + n + ".tsv"});
        if (sharded) extra.insert(extra.end(), {"--shard", n + "/3"});
        return extra;
    };
    std::map<std::string, int> fetched;  // identifier -> "fetched" lines over every run
    const auto tally = [&](int k) {
        for (const Cells& line : results("results-" + std::to_string(k) + ".tsv").rows) {
            fetched[line[1]] += line[0] == "fetched" ? 1 : 0;
        }
    };
    const auto left = [&](int k) { return work("left-" + std::to_string(k) + ".tsv"); };
    const std::size_t left_first[] = {2, 3, 1};
    for (int k = 1; k <= 3; ++k) {
        SCOPED_TRACE("shard " + std::to_string(k));
        const Result first = Site::run(manifest, options(k, true), "out", 90s);
        EXPECT_EQ(first.status, 1) << first.err;
        tally(k);
        EXPECT_EQ(cli::read_manifest(left(k).string()).rows.size(), left_first[k - 1]);
    }
    for (int k = 1; k <= 3; ++k) {
        SCOPED_TRACE("rerun of shard " + std::to_string(k));
        const Result again = Site::run(left(k), options(k, k != 2), "out", 90s);
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(occurrences(again.out, "File Name: "), left_first[k - 1]);
        tally(k);
        const cli::Manifest still = cli::read_manifest(left(k).string());
        EXPECT_TRUE(still.rows.empty()) << still.rows.size() << " rows left";
    }
    for (const Row& r : rows) {
        EXPECT_EQ(fetched[r[0]], 1) << r[0];
        EXPECT_EQ(count(portal::Route::file, r[0]), 1u) << r[0];
        EXPECT_EQ(read_file(local(r[2])), "row " + r[0].substr(1)) << r[0];
    }
}

// A failed manifest of a shard is still a manifest of the download type: the program's reader
// finds its columns, and a run of another shard count takes its rows by position.
TEST_F(Rerun, AShardsFailedManifestIsShardedByPositionUnderAnotherCount) {
    std::vector<Row> rows;
    for (int i = 1; i <= 8; ++i) rows.push_back(Row{"gone" + std::to_string(i), "g.txt", "/s/g.txt", "x"});
    const Result first = run(rows, {"--shard", "2/2", "--failed_manifest", "left.tsv"});
    EXPECT_EQ(first.status, 1);
    const cli::Manifest left = cli::read_manifest(work("left.tsv").string());
    ASSERT_EQ(left.rows.size(), 4u);
    for (const char* column : {"DRS_ID", "FILE_NAME", "PATH", "MD5_CHECKSUM"}) EXPECT_NO_THROW(left.column(column));
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(left.cell(i, left.column("DRS_ID")), rows[2 * i + 1][0]);

    const Result other = Site::run(work("left.tsv"), {"--shard", "1/4", "--results", "r.tsv"}, "out", 90s);
    EXPECT_EQ(other.status, 1);
    EXPECT_EQ(last_line(other.err), "1 of 1 files failed");
    EXPECT_EQ(statuses(results("r.tsv")), (std::map<std::string, std::string>{{"gone2", "failed"}}));
}

// A shard's counts speak of its own rows.
TEST_F(Rerun, AShardsFailureCountIsOfItsOwnRows) {
    std::vector<Row> rows;
    for (int i = 0; i < 6; ++i) rows.push_back(Row{"missing" + std::to_string(i), "m.txt", "/s/m.txt", "x"});
    const Result r = run(rows, {"--shard", "2/3"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(last_line(r.err), "2 of 2 files failed");
}

TEST_F(Rerun, BadValuesAreRefusedBeforeAnyRequest) {
    const FileSpec file = add("a", "a.txt", "/s/a.txt", "a");
    for (const char* shard : {"0/4", "5/4", "1/0", "a/b", "3"}) {
        SCOPED_TRACE(shard);
        const Result r = run({row(file)}, {"--shard", shard});
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(contains(r.err, std::string("error: argument --shard: '") + shard + "'"));
        EXPECT_EQ(r.out, "");
    }
    install.write_file(work("plain"), "a file, not a directory");
    const struct {
        const char* option;
        const char* path;
    } places[] = {{"--results", "no/such/dir/r.tsv"},
                  {"--failed_manifest", "no/such/dir/f.tsv"},
                  {"--results", "plain/r.tsv"},
                  {"--failed_manifest", "out"}};
    fs::create_directories(output());
    for (const auto& place : places) {
        SCOPED_TRACE(std::string(place.option) + " " + place.path);
        const Result r = run({row(file)}, {place.option, place.path});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.err, std::string("brenvik-cli: error: ") + place.option + ": '" + place.path + "'"));
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(portal.count(), 0u);
}

}  // namespace
}  // namespace brenvik::e2e

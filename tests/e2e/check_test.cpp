// brenvik-cli-check over the results files of real runs: the shards of one manifest add up to
// every row, a failed row is what its failed manifest holds and a rerun of that puts it right, and
// results files that a kill cut or that another manifest made are named by file and line, never
// counted as done. The runs and the check are the real binaries against the test portal.

#include "process_watch.h"
#include "site.h"

#include <fstream>

namespace brenvik::e2e {
namespace {

const fs::path check_program = BRENVIK_CHECK_PATH;
constexpr std::size_t RowLedger_problems_kept = 50;  // the messages the check shows

class Check : public DrsRun {
protected:
    fs::path work(const std::string& name) const { return install.work_dir() / name; }

    std::vector<Row> portal_rows(int count, const std::string& prefix = "r") {
        std::vector<Row> rows;
        for (int i = 1; i <= count; ++i) {
            const std::string id = prefix + std::to_string(i);
            rows.push_back(row(add(id, id + ".txt", "/s/" + id + ".txt", "bytes of " + id)));
        }
        return rows;
    }

    // A run of `manifest` with one results file, and --shard when given.
    Result fetch(const fs::path& manifest, const std::string& results, const std::string& shard = "") {
        std::vector<std::string> extra{"--results", results, "--processes", "2"};
        if (!shard.empty()) extra.insert(extra.end(), {"--shard", shard});
        return Site::run(manifest, extra, "out", 90s);
    }

    // brenvik-cli-check of files.tsv with `args` after its --manifest and --download_type.
    Result check(const std::vector<std::string>& args) const {
        std::vector<std::string> all{"--manifest", "files.tsv", "--download_type", "drs"};
        all.insert(all.end(), args.begin(), args.end());
        return e2e::run(check_program, all, RunOptions{install.work_dir(), 60s, {}});
    }
};

// The two shards' results files, given either way, say every row is done, and the failed
// manifest is the header alone.
TEST_F(Check, TheResultsOfEveryShardMakeEveryRowDone) {
    const std::vector<Row> rows = portal_rows(7);
    manifest_of(rows, "files.tsv");
    ASSERT_EQ(fetch(work("files.tsv"), "s1.tsv", "1/2").status, 0);
    ASSERT_EQ(fetch(work("files.tsv"), "s2.tsv", "2/2").status, 0);
    const Result r = check({"--results", "s1.tsv", "s2.tsv", "--failed_manifest", "left.tsv"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(contains(r.out, "files.tsv: 7 rows, 2 results files\nfetched: 7\n  row 1: r1.txt (r1)\n"));
    EXPECT_TRUE(contains(r.out, "\nin no results file: 0\nall 7 rows done\n"));
    EXPECT_EQ(read_file(work("left.tsv")), tsv({drs_header}));

    // One shard alone leaves the other's rows in no results file.
    const Result half = check({"--results", "s2.tsv"});
    EXPECT_EQ(half.status, 1);
    EXPECT_TRUE(contains(half.out,
                         "\nin no results file: 4\n  row 1: r1.txt (r1)\n  row 3: r3.txt (r3)\n"
                         "  row 5: r5.txt (r5)\n  and 1 more\n4 of 7 rows not done\n"));
}

// A row that failed in its shard is in the check's failed manifest with its own cells; a run of
// that manifest fetches it, and the check of all three results files then finds every row done.
TEST_F(Check, AFailedRowIsLeftAndARerunOfTheFailedManifestCompletesTheManifest) {
    std::vector<Row> rows = portal_rows(6);
    rows[4][1] = "name with\ttab.txt";  // row 5: a cell the manifest quotes
    portal.add_fault(Fault::reply(Route::drs_object, 500, R"({"msg":"busy"})").for_id("r5").limit(1));
    manifest_of(rows, "files.tsv");
    EXPECT_EQ(fetch(work("files.tsv"), "s1.tsv", "1/2").status, 1);
    EXPECT_EQ(fetch(work("files.tsv"), "s2.tsv", "2/2").status, 0);

    const Result first = check({"--results", "s1.tsv", "--results", "s2.tsv", "--failed_manifest", "left.tsv"});
    EXPECT_EQ(first.status, 1) << first.out << first.err;
    EXPECT_EQ(first.err, "");
    EXPECT_TRUE(contains(first.out, "\nfailed: 1\n  row 5: name with\ttab.txt (r5)\n"));
    EXPECT_TRUE(contains(first.out, "\n1 of 6 rows not done\n"));
    EXPECT_EQ(read_file(work("left.tsv")),
              tsv({drs_header}) + "r5\t\"name with\ttab.txt\"\t" + rows[4][2] + "\t" + rows[4][3] + "\n");

    portal.clear_requests();
    const Result rerun = fetch(work("left.tsv"), "rerun.tsv");
    EXPECT_EQ(rerun.status, 0) << rerun.err;
    EXPECT_EQ(portal.count(Route::file), 1u);
    const Result after = check({"s1.tsv", "s2.tsv", "rerun.tsv", "--failed_manifest", "left.tsv"});
    EXPECT_EQ(after.status, 0) << after.out << after.err;
    EXPECT_TRUE(contains(after.out, "\nfailed: 0\n"));
    EXPECT_EQ(read_file(work("left.tsv")), tsv({drs_header}));

    // The order given is the order of the runs: the first run's failure, given last, wins.
    const Result backwards = check({"rerun.tsv", "s1.tsv", "s2.tsv"});
    EXPECT_EQ(backwards.status, 1);
    EXPECT_TRUE(contains(backwards.out, "\nfailed: 1\n  row 5: "));
}

// A results file cut in the middle of its last line, and one of another manifest, are named by
// file and line; their rows are not done and are in the failed manifest.
TEST_F(Check, ResultsThatDoNotFitTheManifestAreNamedAndNeverCountedAsDone) {
    const std::vector<Row> rows = portal_rows(3);
    manifest_of(rows, "files.tsv");
    ASSERT_EQ(fetch(work("files.tsv"), "all.tsv").status, 0);
    manifest_of(portal_rows(2, "other"), "other.tsv");
    ASSERT_EQ(fetch(work("other.tsv"), "other-results.tsv").status, 0);

    const std::string whole = read_file(work("all.tsv"));
    install.write_file("cut.tsv", whole.substr(0, whole.size() - 3));  // as a kill during the write leaves it
    const std::string last_line = whole.substr(whole.rfind('\n', whole.size() - 2) + 1);
    const std::string cut_id = last_line.substr(last_line.find('\t') + 1, 2);  // "r1" to "r3"

    const Result cut = check({"cut.tsv", "--failed_manifest", "left.tsv"});
    EXPECT_EQ(cut.status, 1) << cut.out << cut.err;
    EXPECT_TRUE(contains(cut.err,
                         "brenvik-cli-check: error: cut.tsv:4: the line has no line end: the file was cut "
                         "in the middle of it (not counted)\n"));
    EXPECT_TRUE(contains(cut.out, "\nfetched: 2\n"));
    EXPECT_TRUE(contains(cut.out, "\nin no results file: 1\n  row "));
    EXPECT_TRUE(contains(cut.out, "\nproblems in the results files: 1 (named on standard error)\n"));
    const std::string left = read_file(work("left.tsv"));
    EXPECT_EQ(lines(left).size(), 2u) << left;
    EXPECT_TRUE(contains(left, "\n" + cut_id + "\t")) << left;

    const Result other = check({"all.tsv", "other-results.tsv"});
    EXPECT_EQ(other.status, 1) << other.out << other.err;
    for (const std::string line : {"2", "3"}) {
        EXPECT_TRUE(contains(other.err, "brenvik-cli-check: error: other-results.tsv:" + line + ": 'other")) << line;
    }
    EXPECT_TRUE(contains(other.err,
                         "nor any other (the same identifier, file name and path): a results file of "
                         "another manifest? (not counted)"));
    EXPECT_TRUE(contains(other.out, "\nall 3 rows done, but not every results line fits the manifest\n"));

    // The manifest itself given as a results file: its header is no results file's.
    const Result manifest = check({"files.tsv"});
    EXPECT_EQ(manifest.status, 1);
    EXPECT_TRUE(contains(manifest.err, "brenvik-cli-check: error: files.tsv:1: the header is not a results file's"));
}

// A results file far larger than the memory the check takes, with a line of 16 MB and a million
// lines that name rows again, is read through: its lines are never held, its problems are counted
// and only the first ones kept.
TEST_F(Check, AHugeResultsFileIsReadInBoundedMemory) {
    const std::vector<Row> rows = portal_rows(3);
    manifest_of(rows, "files.tsv");
    ASSERT_EQ(fetch(work("files.tsv"), "all.tsv").status, 0);
    const std::string whole = read_file(work("all.tsv"));
    const std::string lines_of_rows = whole.substr(whole.find('\n') + 1);
    {
        std::ofstream big(work("big.tsv"), std::ios::binary);
        big << whole << "fetched\t" << std::string(16 << 20, 'x') << "\n";
        for (int i = 0; i < 400'000; ++i) big << lines_of_rows;  // about 70 MB
        ASSERT_TRUE(big.flush());
    }
    ASSERT_GT(fs::file_size(work("big.tsv")), 64u << 20);
    const std::vector<std::string> args{"--manifest", "files.tsv", "--download_type", "drs", "big.tsv"};
    const WatchedRun watched =
        watch_to_end(start(check_program, args, RunOptions{install.work_dir(), 120s, {sanitizer_options()}}), 20ms, 120s);
    EXPECT_EQ(watched.result.status, 1) << watched.result.err;
    EXPECT_TRUE(contains(watched.result.err,
                         "brenvik-cli-check: error: big.tsv:5: the cell in column 'identifier' "
                         "holds more than 65536 bytes, the most a manifest cell may hold (not "
                         "counted)\n"));
    EXPECT_TRUE(contains(watched.result.err, "\nbrenvik-cli-check: error: and " +
                                                 std::to_string(1'200'001 - RowLedger_problems_kept) +
                                                 " more problems in the results files\n"));
    EXPECT_TRUE(contains(watched.result.out, "\nfetched: 3\n"));
    expect_peaks_below(watched, 32 * 1024, "the check of an 86 MB results file");
}

// A failed manifest that would replace the manifest or a results file, or that can't be written,
// is refused before anything is read, and every file stays as it was.
TEST_F(Check, AFailedManifestThatWouldReplaceAnInputIsRefused) {
    const std::vector<Row> rows = portal_rows(2);
    manifest_of(rows, "files.tsv");
    ASSERT_EQ(fetch(work("files.tsv"), "all.tsv").status, 0);
    fs::create_symlink("files.tsv", work("link.tsv"));
    const std::string manifest = read_file(work("files.tsv"));
    const std::string results = read_file(work("all.tsv"));
    const struct {
        const char* failed_manifest;
        const char* error;
    } cases[] = {
        {"files.tsv", "--failed_manifest: 'files.tsv' is the manifest ('files.tsv')"},
        {"./all.tsv", "--failed_manifest: './all.tsv' is the --results file ('all.tsv')"},
        {"link.tsv", "--failed_manifest: 'link.tsv' is the manifest ('files.tsv')"},
        {"no/such/dir/left.tsv", "--failed_manifest: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failed_manifest);
        const Result r = check({"--failed_manifest", c.failed_manifest, "all.tsv"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind(std::string("brenvik-cli-check: error: ") + c.error, 0), 0u) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(read_file(work("files.tsv")), manifest);
        EXPECT_EQ(read_file(work("all.tsv")), results);
    }
}

// Command-line errors are status 2 with the usage, before anything is read or written.
TEST_F(Check, CommandLineErrorsAreStatusTwo) {
    manifest_of(portal_rows(1), "files.tsv");
    const struct {
        std::vector<std::string> args;
        const char* error;
    } cases[] = {
        {{}, "the following arguments are required: --manifest, --download_type, --results"},
        {{"--manifest", "files.tsv", "--download_type", "drs"}, "the following arguments are required: --results"},
        {{"--manifest", "files.tsv", "--download_type", "ftp", "r.tsv"},
         "argument --download_type: invalid choice: 'ftp' (choose from 'drs', 'aspera')"},
        {{"--manifest", "files.tsv", "--download_type", "drs", "--results"},
         "argument --results: expected one argument"},
        {{"--manifest", "files.tsv", "--download_type", "drs", "--shard", "1/2", "r.tsv"},
         "unrecognized arguments: --shard"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        if (!args.empty()) args.insert(args.begin(), {"--failed_manifest", "left.tsv"});
        const Result r = e2e::run(check_program, args, RunOptions{install.work_dir(), 60s, {}});
        EXPECT_EQ(r.status, 2) << c.error;
        EXPECT_EQ(r.err.rfind("usage: brenvik-cli-check ", 0), 0u) << r.err;
        EXPECT_TRUE(contains(r.err, std::string("\nbrenvik-cli-check: error: ") + c.error + "\n"));
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(fs::exists(work("left.tsv")));
    }
    const Result help = e2e::run(check_program, {"--help", "--bogus"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(contains(help.out, "--failed_manifest FAILED_MANIFEST"));
    const Result version = e2e::run(check_program, {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "brenvik-cli-check " BRENVIK_VERSION "\n");
}

}  // namespace
}  // namespace brenvik::e2e

// The event log of --log, read as a workflow engine reads it: one JSON object a line, in the
// order things happened, with the members the README promises and none of the run's secrets,
// however the run ends (a fault, a kill, a full disk) and whatever path it is given.

#include "cli/manifest/manifest.h"
#include "site.h"

#include <fcntl.h>

#include <nlohmann/json.hpp>

#include <csignal>
#include <regex>
#include <sys/stat.h>

namespace brenvik::e2e {
namespace {

using Json = nlohmann::ordered_json;

class EventLog : public DrsRun {
protected:
    EventLog() : DrsRun(quick_retries()) {}

    fs::path work(const std::string& name) const { return install.work_dir() / name; }

    // Every line of the log as JSON; a line that is not one object, or a last line without its
    // end, fails the test.
    static std::vector<Json> events(const std::string& text) {
        std::vector<Json> found;
        EXPECT_TRUE(text.empty() || text.back() == '\n') << "a half line at the end";
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            try {
                found.push_back(Json::parse(line));
            } catch (const nlohmann::json::exception& e) {
                ADD_FAILURE() << "not JSON: " << line << ": " << e.what();
                continue;
            }
            EXPECT_TRUE(found.back().is_object()) << line;
        }
        return found;
    }

    // The events of one row, by identifier, as "row_start retry row_end".
    static std::string names_for(const std::vector<Json>& all, const std::string& id) {
        std::string names;
        for (const Json& e : all) {
            if (e.contains("identifier") && e["identifier"] == id)
                names += (names.empty() ? "" : " ") + e["event"].get<std::string>();
        }
        return names;
    }

    static const Json& last_of(const std::vector<Json>& all, const std::string& id, const std::string& name) {
        for (auto e = all.rbegin(); e != all.rend(); ++e) {
            if (e->contains("identifier") && (*e)["identifier"] == id && (*e)["event"] == name) return *e;
        }
        throw std::runtime_error("no " + name + " event for " + id);
    }

    // What the run must not write anywhere: the password, the access token, the URLs' signatures.
    std::vector<std::string> secrets(const std::vector<FileSpec>& files) const {
        std::vector<std::string> found{portal.user().password, portal.access_token(), "sig=", "expires="};
        for (const FileSpec& file : files) {
            const std::string url = portal.download_url(file.id);
            found.push_back(url.substr(url.find("sig=") + 4));
        }
        return found;
    }
};

const std::vector<std::string> row_members{"time", "event", "row", "identifier", "file_name", "path"};
const std::vector<std::string> end_members{"status", "bytes", "md5", "attempts", "seconds", "error"};

void expect_members(const Json& event, const std::vector<std::string>& members) {
    for (const std::string& m : members) EXPECT_TRUE(event.contains(m)) << m << " in " << event.dump();
}

// A run with a retry, a new URL and a failed row logs each as it happens, in order, every line a
// JSON object with its time and the row's members, and the row's end as the results file has it.
TEST_F(EventLog, EveryEventOfARunInOrder) {
    const FileSpec busy = add_text("busy");
    const FileSpec stale = add_text("stale");
    const FileSpec fine = add_text("fine");
    const Row gone{"gone", "gone.txt", "/s/gone.txt", md5_hex("x")};
    portal.add_fault(Fault::reply(Route::file, 503, "{}").for_id("busy").limit(1));
    portal.add_fault(Fault::expired_url().for_id("stale").limit(1));
    portal.add_fault(Fault::reply(Route::login, 503, "{}").limit(1));
    const Result r = run({row(busy), row(stale), gone, row(fine)}, {"--retries", "2", "--processes", "1", "--checksum",
                                                                    "--log", "run.log", "--results", "r.tsv"});
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string text = read_file(work("run.log"));
    const std::vector<Json> all = events(text);
    ASSERT_GE(all.size(), 12u) << text;

    const std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
    std::string last_time;
    for (const Json& e : all) {
        ASSERT_TRUE(e.contains("time") && e["time"].is_string()) << e.dump();
        EXPECT_TRUE(std::regex_match(e["time"].get<std::string>(), rfc3339)) << e.dump();
        EXPECT_EQ(e.begin().key(), "time");
        if (e.contains("identifier")) expect_members(e, row_members);
    }
    EXPECT_EQ(all.front()["event"], "run_start");
    EXPECT_EQ(all.front()["options"]["retries"], 2);
    EXPECT_EQ(all.front()["options"]["processes"], 1);
    EXPECT_EQ(all.front()["options"]["log"], "run.log");
    EXPECT_FALSE(all.front()["options"].contains("password"));
    // The run's login, retried once: an event of the run, without a row's members.
    EXPECT_EQ(all[1]["event"], "retry");
    EXPECT_FALSE(all[1].contains("row"));
    EXPECT_TRUE(contains(all[1]["cause"].get<std::string>(), "503")) << all[1].dump();
    EXPECT_EQ(all[2]["event"], "login");
    EXPECT_EQ(all[2]["accepted"], true);

    // One worker: the rows one after the other, each from its start to its end.
    EXPECT_EQ(names_for(all, "busy"), "row_start retry row_end");
    EXPECT_EQ(names_for(all, "stale"), "row_start new_url row_end");
    EXPECT_EQ(names_for(all, "gone"), "row_start row_end");
    EXPECT_EQ(names_for(all, "fine"), "row_start row_end");
    std::vector<std::string> order;
    for (const Json& e : all) {
        if (e["event"] == "row_start") order.push_back(e["identifier"]);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"busy", "stale", "gone", "fine"}));

    const Json& retry = last_of(all, "busy", "retry");
    EXPECT_TRUE(contains(retry["cause"].get<std::string>(), "503")) << retry.dump();
    EXPECT_TRUE(retry["wait"].is_number());
    EXPECT_EQ(retry["attempt"], 2);
    EXPECT_EQ(retry["retries"], 2);
    const Json& fresh = last_of(all, "stale", "new_url");
    EXPECT_EQ(fresh["count"], 1);
    EXPECT_EQ(fresh["of"], 5);
    EXPECT_TRUE(contains(fresh["cause"].get<std::string>(), "HTTP status 403")) << fresh.dump();

    const Json& busy_end = last_of(all, "busy", "row_end");
    expect_members(busy_end, end_members);
    EXPECT_EQ(busy_end["row"], 1);
    EXPECT_EQ(busy_end["file_name"], busy.name);
    EXPECT_EQ(busy_end["path"], busy.path);
    EXPECT_EQ(busy_end["status"], "fetched");
    EXPECT_EQ(busy_end["bytes"], 16);  // "content of busy\n"
    EXPECT_EQ(busy_end["md5"], portal::md5_of(busy));
    EXPECT_EQ(busy_end["attempts"], 2);
    EXPECT_TRUE(busy_end["error"].is_null());
    const Json& gone_end = last_of(all, "gone", "row_end");
    EXPECT_EQ(gone_end["status"], "failed");
    EXPECT_EQ(gone_end["row"], 3);
    EXPECT_TRUE(contains(r.err, "gone.txt (gone): " + gone_end["error"].get<std::string>())) << gone_end.dump();

    // The rows' ends are the results file's lines.
    const cli::Manifest results = cli::read_manifest(work("r.tsv").string());
    ASSERT_EQ(results.rows.size(), 4u);
    for (const auto& line : results.rows) {
        const Json& end = last_of(all, line[1], "row_end");
        EXPECT_EQ(end["status"], line[0]) << line[1];
        EXPECT_EQ(end["attempts"], std::stoi(line[6])) << line[1];
        EXPECT_EQ(end["error"].is_null() ? "" : end["error"].get<std::string>(), line[8]) << line[1];
    }

    const Json& end = all.back();
    EXPECT_EQ(end["event"], "run_end");
    EXPECT_EQ(end["status"], 1);
    EXPECT_EQ(end["rows"], 4);
    EXPECT_EQ(end["counts"]["fetched"], 3);
    EXPECT_EQ(end["counts"]["failed"], 1);
    EXPECT_EQ(end["counts"]["not_started"], 0);
    EXPECT_EQ(end["retries"], 2);  // the login's and busy's
    EXPECT_TRUE(end["signal"].is_null());

    for (const std::string& secret : secrets({busy, stale, fine})) EXPECT_TRUE(lacks(text, secret));
}

// Rows of two workers and their renewed logins: still whole lines, and the token a new login
// brought is nowhere in the log.
TEST_F(EventLog, ANewLoginIsLoggedWithoutItsToken) {
    portal.set_access_token_lifetime(1s);
    std::vector<FileSpec> files;
    for (int i = 0; i < 4; ++i) files.push_back(add_text("t" + std::to_string(i)));
    portal.add_fault(Fault::reply(Route::drs_object, 401, "{}").for_id("t2").limit(1));
    const Result r =
        run({row(files[0]), row(files[1]), row(files[2]), row(files[3])}, {"--retries", "1", "--log", "run.log"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string text = read_file(work("run.log"));
    const std::vector<Json> all = events(text);
    EXPECT_EQ(names_for(all, "t2"), "row_start login row_end");
    EXPECT_EQ(last_of(all, "t2", "login")["accepted"], true);
    for (const std::string& secret : secrets(files)) EXPECT_TRUE(lacks(text, secret));
    // Every token handed out: the portal's request log has them, the event log none.
    for (const auto& request : portal.requests()) {
        const std::string bearer = request.header("Authorization").value_or("");
        if (bearer.size() > 7) {
            EXPECT_TRUE(lacks(text, bearer.substr(7)));
        }
    }
    EXPECT_EQ(all.back()["event"], "run_end");
    EXPECT_EQ(all.back()["status"], 0);
}

// A main process killed at any moment leaves whole lines only: each line went in one write.
TEST_F(EventLog, ASigkilledRunLeavesWholeLines) {
    std::vector<Row> rows;
    const std::string long_name(300, 'n');
    for (int i = 0; i < 60; ++i) {
        const std::string id = "k" + std::to_string(i);
        rows.push_back(row(add(id, long_name + id, "/s/" + long_name + id, "bytes of " + id)));
    }
    const FileSpec big = add_generated("big", 200000);
    rows.push_back(row(big));
    portal.add_fault(Fault::stall_after(50000, 60).for_id("big"));
    for (const std::size_t after : {0ul, 5000ul, 20000ul}) {
        SCOPED_TRACE(after);
        fs::remove(work("run.log"));
        fs::remove_all(output());
        Process cli = install.start(args(rows, {"--log", "run.log", "--processes", "3"}));
        ASSERT_TRUE(eventually([&] {
            std::error_code error;
            return fs::file_size(work("run.log"), error) > after && !error;
        })) << cli.err();
        (void)cli.signal_and_wait(SIGKILL);
        EXPECT_TRUE(eventually([] { return live_descendants(::getpid()).empty(); }, 10s));
        const std::vector<Json> all = events(read_file(work("run.log")));
        ASSERT_FALSE(all.empty());
        EXPECT_EQ(all.front()["event"], "run_start");
        EXPECT_NE(all.back()["event"], "run_end");
    }
}

// The writes of a run under strace -ff, one trace file a process: "write(<fd><path>, ..., <count>)
// = <written>". The main process is the one that writes to standard output; the workers send
// even their console through their pipes.
struct Writes {
    std::size_t to_log = 0;            // writes to the log by the main process
    std::size_t to_log_by_others = 0;  // writes to it by another process
    std::size_t partial = 0;           // writes to the log that did not write all they were given
    std::size_t workers_to_pipes = 0;  // the workers' writes to their pipes: frames to the main process
};

Writes traced_writes(const fs::path& dir, const std::string& stem, const std::string& log) {
    const std::regex write_call(R"(write\((\d+)<([^>]*)>, [^,]*, (\d+)\)\s+= (-?\d+).*)");
    Writes found;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (!entry.path().filename().string().starts_with(stem + ".")) continue;
        const std::string trace = read_file(entry.path());
        const bool main = contains(trace, "write(1<");
        std::istringstream lines(trace);
        for (std::string line; std::getline(lines, line);) {
            std::smatch m;
            if (!std::regex_match(line, m, write_call)) continue;
            if (m[2] == log) {
                ++(main ? found.to_log : found.to_log_by_others);
                found.partial += m[3] != m[4] ? 1u : 0u;
            } else if (!main && std::string(m[2]).starts_with("pipe:")) {
                ++found.workers_to_pipes;
            }
        }
    }
    return found;
}

// Under strace: every line of the log is one write(2) of the main process, and the workers make
// not one write more for it than a run without a log (its events go with the frames they send
// anyway), retries and new URLs included.
TEST_F(EventLog, EachLineIsOneWriteAndTheWorkersWriteNoMore) {
    const fs::path strace = "/usr/bin/strace";
    if (!fs::exists(strace)) GTEST_SKIP() << "needs strace";
    std::vector<Row> rows;
    for (int i = 0; i < 20; ++i) rows.push_back(row(add_text("f" + std::to_string(i))));
    const fs::path manifest = manifest_of(rows);
    const fs::path log = fs::weakly_canonical(work(".")) / "run.log";
    std::vector<Writes> runs;
    for (const bool with_log : {false, true}) {
        SCOPED_TRACE(with_log);
        portal.clear_faults();
        portal.add_fault(Fault::reply(Route::file, 503, "{}").for_id("f3").limit(1));
        portal.add_fault(Fault::expired_url().for_id("f11").limit(1));
        fs::remove_all(output());
        const std::string stem = with_log ? "logged" : "plain";
        const fs::path traces = work("traces");
        fs::create_directories(traces);
        std::vector<std::string> command{"-ff",
                                         "-y",
                                         "-qq",
                                         "-s",
                                         "0",
                                         "-e",
                                         "trace=write",
                                         "-o",
                                         (traces / stem).string(),
                                         install.binary().string()};
        std::vector<std::string> extra{"--retries", "2", "--processes", "2"};
        if (with_log) extra.insert(extra.end(), {"--log", log.string()});
        for (const std::string& a : Site::args(manifest, extra)) command.push_back(a);
        const Result r = e2e::run(strace, command, RunOptions{install.work_dir(), 120s, {}});
        if (contains(r.err, "ptrace")) GTEST_SKIP() << "strace can't trace here: " << r.err;
        ASSERT_EQ(r.status, 0) << r.err;
        runs.push_back(traced_writes(traces, stem, log.string()));
    }
    EXPECT_EQ(runs[0].to_log, 0u);
    const std::vector<Json> all = events(read_file(log));
    EXPECT_EQ(runs[1].to_log, all.size());
    EXPECT_EQ(runs[1].to_log_by_others, 0u);
    EXPECT_EQ(runs[1].partial, 0u);
    EXPECT_EQ(names_for(all, "f3"), "row_start retry row_end");
    EXPECT_EQ(names_for(all, "f11"), "row_start new_url row_end");
    EXPECT_GT(runs[0].workers_to_pipes, rows.size());
    EXPECT_EQ(runs[1].workers_to_pipes, runs[0].workers_to_pipes);
}

// With bulk requests, a worker's bulk request retried or met with a new login is an event of the
// run, without a row's members.
class EventLogWithBulk : public DrsRun {
protected:
    static InstallOptions with_bulk() {
        InstallOptions options = quick_retries();
        options.extra = "drs:\n  bulk-size: 2\n";
        return options;
    }
    EventLogWithBulk() : DrsRun(with_bulk()) {}
};

TEST_F(EventLogWithBulk, ABulkRequestsRetryAndLoginAreTheRuns) {
    const std::vector<FileSpec> files = add_texts(8);  // batches of two rows
    portal.add_fault(Fault::reply(Route::drs_bulk_object, 401, R"({"error": "expired"})").limit(1));
    portal.add_fault(Fault::reply(Route::drs_bulk_access, 503, R"({"error": "busy"})").limit(1));
    std::vector<Row> rows;
    for (const auto& file : files) rows.push_back(row(file));
    const Result r = run(rows, {"--processes", "1", "--retries", "2", "--log", "run.log"});
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(contains(r.err, "bulk request for 2 DRS objects"));
    std::vector<std::string> bulk;
    std::istringstream lines(read_file(install.work_dir() / "run.log"));
    for (std::string line; std::getline(lines, line);) {
        const Json e = Json::parse(line);
        if (!e.contains("of")) continue;
        EXPECT_EQ(e["of"], "bulk");
        EXPECT_FALSE(e.contains("row")) << line;
        EXPECT_TRUE(contains(e["cause"].get<std::string>(), "bulk")) << line;
        bulk.push_back(e["event"].get<std::string>() + (e.contains("objects") ? " " + e["objects"].dump() : ""));
    }
    EXPECT_EQ(bulk, (std::vector<std::string>{"login", "retry 2"}));
}

// A run stopped by a signal ends its log with the signal and the status it ends with; the row it
// stopped ends as interrupted, as in the results file, and the rows never started are counted.
TEST_F(EventLog, AnInterruptedRunEndsWithItsSignal) {
    const FileSpec big = add_generated("big", 200000);
    const FileSpec later = add_text("later");
    portal.add_fault(Fault::stall_after(50000, 60).for_id("big"));
    Process cli = install.start(args({row(big), row(later)}, {"--log", "run.log", "--processes", "1"}));
    ASSERT_TRUE(eventually([&] { return portal.count(Route::file) >= 1; })) << cli.err();
    const Result r = cli.signal_and_wait(SIGTERM);
    EXPECT_EQ(r.status, 143) << r.err;
    const std::vector<Json> all = events(read_file(work("run.log")));
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(names_for(all, "big"), "row_start row_end");
    EXPECT_EQ(last_of(all, "big", "row_end")["status"], "interrupted");
    const Json& end = all.back();
    EXPECT_EQ(end["event"], "run_end");
    EXPECT_EQ(end["status"], 143);
    EXPECT_EQ(end["signal"], "SIGTERM");
    EXPECT_EQ(end["counts"]["interrupted"], 1);
    EXPECT_EQ(end["counts"]["not_started"], 1);
}

// A log that can't take its lines stops no download: the run ends as without a log, and says
// once that the log is incomplete.
TEST_F(EventLog, ALogOnAFullDiskStopsNoDownload) {
    std::vector<Row> rows;
    for (int i = 0; i < 6; ++i) rows.push_back(row(add_text("f" + std::to_string(i))));
    const Result r = run(rows, {"--log", "/dev/full", "--processes", "2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(occurrences(r.err, "the log is incomplete"), 1u) << r.err;
    EXPECT_TRUE(contains(r.err, "--log: '/dev/full' can't be written: No space left on device"));
    EXPECT_EQ(last_line(r.out), "Finished the Download Process");
    for (const Row& each : rows) EXPECT_TRUE(fs::exists(local(each[2]))) << each[0];
}

// The same on a file system that fills up mid-run: the lines that fitted are whole.
TEST_F(EventLog, ALogThatFillsItsDiskMidRunKeepsWholeLines) {
    const fs::path disk = install.root() / "small";
    const SmallDisk small(disk, "64k");
    if (!small.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
    small.fill(small.block_size());
    std::vector<Row> rows;
    const std::string long_name(200, 'n');
    for (int i = 0; i < 40; ++i) {
        const std::string id = "f" + std::to_string(i);
        rows.push_back(row(add(id, long_name + id, "/s/" + long_name + id, "bytes of " + id)));
    }
    const fs::path log = disk / "run.log";
    const Result r = run(rows, {"--log", log.string(), "--results", "r.tsv"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(occurrences(r.err, "the log is incomplete"), 1u) << r.err;
    for (const Row& each : rows) EXPECT_TRUE(fs::exists(local(each[2]))) << each[0];
    EXPECT_EQ(cli::read_manifest(work("r.tsv").string()).rows.size(), rows.size());
    const std::vector<Json> all = events(read_file(log));
    ASSERT_GT(all.size(), 1u);
    EXPECT_LT(all.size(), 2 * rows.size());
    EXPECT_EQ(all.front()["event"], "run_start");
}

// A path the log can't have is refused at the start, with status 2 and the path named, before any
// request: nothing is fetched, and the file it names is as it was.
TEST_F(EventLog, PathsTheLogCannotHaveAreRefused) {
    const FileSpec file = add_text("a");
    const fs::path manifest = manifest_of({row(file)});
    const std::string text = read_file(manifest);
    fs::create_directories(work("dir"));
    fs::create_symlink("manifest.tsv", work("link.tsv"));
    install.write_file(work("old.tsv"), "status\n");
    ASSERT_EQ(::mkfifo(work("fifo").c_str(), 0600), 0);
    // A pipe with a reader that may stop reading would hold the run: refused too.
    ASSERT_EQ(::mkfifo(work("read.fifo").c_str(), 0600), 0);
    const int reader = ::open(work("read.fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    // Links whose targets are not there yet: writing through them would make the other file.
    fs::create_symlink("rz.tsv", work("dl"));
    fs::create_symlink("x.log", work("rl"));
    fs::create_symlink("fz.tsv", work("dl2"));
    const struct {
        std::vector<std::string> extra;
        const char* says;
    } cases[] = {
        {{"--log", "dir"}, "argument --log: 'dir' is a directory"},
        {{"--log", "dir/"}, "argument --log: 'dir/' is a directory"},
        {{"--log", "none/run.log"}, "argument --log: 'none/run.log' can't be written: No such file or directory"},
        {{"--log", "fifo"}, "argument --log: 'fifo' can't be written: No such device or address"},
        {{"--log", "manifest.tsv"}, "argument --log: 'manifest.tsv' is the manifest ('"},
        {{"--log", "./link.tsv"}, "argument --log: './link.tsv' is the manifest ('"},
        {{"--log", "old.tsv", "--results", "old.tsv"}, "argument --log: 'old.tsv' is the --results file ('old.tsv')"},
        {{"--log", "new.tsv", "--results", "./sub/../new.tsv"},
         "argument --log: 'new.tsv' is the --results file ('./sub/../new.tsv')"},
        {{"--log", "left.tsv", "--failed_manifest", "left.tsv"},
         "argument --log: 'left.tsv' is the --failed_manifest file ('left.tsv')"},
        {{"--log", ""}, "argument --log: '' is no file name"},
        {{"--log", "read.fifo"}, "argument --log: 'read.fifo' is a pipe or socket: name a file"},
        {{"--log", "dl", "--results", "rz.tsv"}, "argument --log: 'dl' is the --results file ('rz.tsv')"},
        {{"--log", "x.log", "--results", "rl"}, "argument --log: 'x.log' is the --results file ('rl')"},
        {{"--log", "dl2", "--failed_manifest", "fz.tsv"},
         "argument --log: 'dl2' is the --failed_manifest file ('fz.tsv')"},
    };
    fs::create_directories(work("sub"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        const Result r = Site::run(manifest, c.extra, "out", 90s);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_TRUE(contains(r.err, std::string("brenvik-cli: error: ") + c.says)) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(read_file(manifest), text);
        EXPECT_EQ(read_file(work("old.tsv")), "status\n");
        EXPECT_FALSE(fs::exists(work("new.tsv")));
        EXPECT_FALSE(fs::exists(work("left.tsv")));
        for (const char* made : {"rz.tsv", "x.log", "fz.tsv"}) EXPECT_FALSE(fs::exists(work(made))) << made;
    }
    ::close(reader);
    EXPECT_EQ(portal.count(), 0u);
    EXPECT_FALSE(fs::exists(output()));
}

}  // namespace
}  // namespace brenvik::e2e

// The run driver of the real binary against the test portal: login, manifest, --processes, failed
// rows, and the process discipline of a run (hidden password, interruption, a worker that dies).

#include "site.h"

#include "os/file_io.h"
#include "portal/routes.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brenvik::e2e {
namespace {

std::size_t reports(const std::string& out) { return occurrences(out, "\nFile Name: "); }

// ---- login ---------------------------------------------------------------------------------

TEST(RunDriver, LoginSendsExactlyTheEncodedFormOnceAndWithoutAuthorization) {
    const portal::UserSpec user{"ann é&x=1 +/?", "p%w d&=+ü\"'#", ""};
    portal::PortalOptions options;
    options.users = {user};
    Site site(options);
    const auto files = site.add_texts(3);

    const Result r = site.run(site.manifest(files), {"--checksum"});

    EXPECT_EQ(r.status, 0) << r.err;
    const auto all = site.portal.requests();
    ASSERT_FALSE(all.empty());
    const auto& login = all.front();  // before every other request
    EXPECT_EQ(login.route, Route::login);
    EXPECT_EQ(site.portal.count(Route::login), 1u);
    EXPECT_EQ(login.method, "POST");
    EXPECT_EQ(login.body, "username=" + portal::percent_encode(user.username) +
                              "&password=" + portal::percent_encode(user.password));
    EXPECT_EQ(login.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_FALSE(login.has_header("Authorization"));
    const std::string token = site.portal.access_token();
    for (const auto& request : site.portal.requests(Route::drs_object)) expect_bearer_headers(request, token);
    EXPECT_EQ(site.portal.count(Route::file), 3u);
    for (const std::string& text : {r.out, r.err}) {
        EXPECT_TRUE(lacks(text, user.password));
        EXPECT_TRUE(lacks(text, token));
    }
}

// Anything but 200 is a refusal: the reply is printed, the run goes on without a token, and every
// row then fails before it sends a request of its own.
TEST(RunDriver, ARefusedLoginPrintsTheReplyAndEveryRowFailsForWantOfAToken) {
    struct Case {
        const char* what;
        std::optional<Fault> fault;
        bool wrong_password;
        std::string printed;
    };
    const Case cases[] = {
        {"201 with a token", Fault::reply(Route::login, 201, R"({"access_token":"tok-201"})"), false,
         R"({"access_token":"tok-201"})"},
        {"401 for a wrong password", std::nullopt, true, R"({"error":"invalid credentials"})"},
        {"503 as plain text", Fault::reply(Route::login, 503, "down for maintenance", "text/plain"), false,
         "down for maintenance"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Site site;
        if (c.fault) site.portal.add_fault(*c.fault);
        const auto files = site.add_texts(2);
        std::vector<std::string> args = site.args(site.manifest(files));
        if (c.wrong_password) args[3] = "not-the-password";

        const Result r = site.install.run(args);

        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.out, "Starting the Download Process\n" + c.printed + "\n"));
        for (const auto& file : files) EXPECT_TRUE(contains(r.err, file.name + " (" + file.id + "): no access token"));
        EXPECT_EQ(last_line(r.err), "2 of 2 files failed");
        EXPECT_TRUE(lacks(r.out, "Finished the Download Process"));
        EXPECT_EQ(site.portal.count(Route::login), 1u);
        EXPECT_EQ(site.portal.count(), 1u) << "a row sent a request without a token";
        EXPECT_TRUE(lacks(r.out + r.err, "not-the-password"));
    }
}

// A 200 that carries no usable token is a failure of the run: it stops at once, before the
// manifest is read, so a missing manifest is not what the user is told.
TEST(RunDriver, A200LoginWithoutAUsableTokenStopsTheRunBeforeTheManifest) {
    struct Case {
        const char* what;
        Fault fault;
        std::string error;
    };
    const Case cases[] = {
        {"not JSON", Fault::reply(Route::login, 200, "<html>welcome</html>", "text/html"), "the reply is not JSON"},
        {"no access_token", Fault::remove_member(Route::login, "access_token"), "no member \"access_token\""},
        {"access_token not text", Fault::set_member(Route::login, "access_token", 42), "\"access_token\""},
        {"a JSON array", Fault::reply(Route::login, 200, "[1,2]"), "no member \"access_token\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Site site;
        site.portal.add_fault(c.fault);
        const fs::path missing = site.install.work_dir() / "no-such-manifest.tsv";

        const Result r = site.run(missing);

        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.err, site.portal.token_endpoint()));
        EXPECT_TRUE(contains(r.err, c.error));
        EXPECT_TRUE(lacks(r.err, "no-such-manifest"));
        EXPECT_TRUE(lacks(r.out, "Finished the Download Process"));
        EXPECT_EQ(site.portal.count(), 1u);
        EXPECT_TRUE(lacks(r.out + r.err, site.portal.access_token()));
    }
}

TEST(RunDriver, AnUnreachablePortalStopsTheRunNamingTheLoginUrl) {
    const LoopbackSocket closed(LoopbackSocket::bound);  // connections refused
    const std::string base = "https://127.0.0.1:" + std::to_string(closed.port());
    Installation install("api:\n  brenvik-data-endpoint: " + base + "/data\n  auth-token-endpoint: " + base +
                         "/auth/token\n  drs-object-endpoint: " + base + "/drs/objects\nhttp:\n  connect-timeout: 5\n");
    const Result r =
        install.run(cli_args({"u", "p", ""}, install.work_dir() / "missing.tsv", install.work_dir() / "out"));

    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, base + "/auth/token"));
    EXPECT_TRUE(lacks(r.err, "missing.tsv"));
    EXPECT_TRUE(contains(r.out, "Starting the Download Process\n"));
    EXPECT_TRUE(lacks(r.out, "Finished the Download Process"));
}

// ---- manifest ------------------------------------------------------------------------------

TEST(RunDriver, ManifestQuotingLineEndsMarkAndColumnOrderReachTheRows) {
    Site site;
    const FileSpec quoted = site.add(portal::text_file("q1", "quoted\n").at("/s1/d/say \"hi\".txt"));
    const FileSpec tabbed = site.add(portal::text_file("t1", "tabbed\n").at("/s2/tab\there.txt"));
    const FileSpec inner = site.add(portal::text_file("p1", "inner quote\n").at("/s3/x.txt", "it's 5\" long.txt"));
    const FileSpec last = site.add(portal::text_file("z1", "last\n").at("/last.txt"));
    const auto md5 = [](const portal::FileSpec& f) { return portal::md5_of(f); };

    // A byte-order mark, CRLF, blank lines (one of blanks and a tab), columns in another order with
    // extra ones, doubled quotes, a tab inside quotes, a quote inside an unquoted cell, and a last
    // line without its line end.
    const std::string text =
        "\xEF\xBB\xBF"
        "NOTE\tPATH\tMD5_CHECKSUM\tFILE_NAME\tDRS_ID\tSIZE\r\n"
        "\r\n"
        "a\t\"/s1/d/say \"\"hi\"\".txt\"\t" +
        md5(quoted) +
        "\t\"say \"\"hi\"\".txt\"\tq1\t7\r\n"
        "  \t \r\n"
        "\"b\tc\"\t\"/s2/tab\there.txt\"\t" +
        md5(tabbed) +
        "\t\"tab\there.txt\"\tt1\t7\r\n"
        "\r\n"
        "\t/s3/x.txt\t" +
        md5(inner) +
        "\tit's 5\" long.txt\tp1\r\n"
        "\t/last.txt\t" +
        md5(last) + "\tlast.txt\tz1\t5";
    const Result r = site.run(site.install.write_file("manifest.tsv", text), {"--checksum"});

    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (const auto& file : {quoted, tabbed, inner, last}) {
        SCOPED_TRACE(file.id);
        EXPECT_TRUE(
            contains(r.out, "File Name: " + file.name + "\nUUID: " + file.id + "\nChecksum Validation: Successful\n"));
    }
    EXPECT_EQ(read_file(site.output() / "s1" / "d" / "say \"hi\".txt"), "quoted\n");
    EXPECT_EQ(read_file(site.output() / "s2" / "tab\there.txt"), "tabbed\n");
    EXPECT_EQ(read_file(site.output() / "s3" / "it's 5\" long.txt"), "inner quote\n");
    EXPECT_EQ(read_file(site.output() / "last.txt"), "last\n");
    EXPECT_EQ(reports(r.out), 4u);
    EXPECT_EQ(site.portal.count(Route::drs_object), 4u);
}

TEST(RunDriver, AManifestWithoutRowsRunsNothingAndEndsNormally) {
    for (const std::string& text : {std::string("DRS_ID\tFILE_NAME\tPATH\tMD5_CHECKSUM\n"),
                                    std::string("\xEF\xBB\xBF"
                                                "DRS_ID\tFILE_NAME\tPATH\tMD5_CHECKSUM\r\n\r\n \t\r\n"),
                                    std::string("MD5_CHECKSUM\tPATH\tFILE_NAME\tDRS_ID")}) {
        SCOPED_TRACE(text);
        Site site;
        const Result r = site.run(site.install.write_file("manifest.tsv", text));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "Starting the Download Process\nFinished the Download Process\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(site.portal.count(Route::login), 1u);
        EXPECT_EQ(site.portal.count(), 1u);
    }
}

// A manifest that can't be used stops the run after the login and before any row.
TEST(RunDriver, AnUnusableManifestStopsTheRunNamingTheFileAndTheProblem) {
    struct Case {
        const char* what;
        std::optional<std::string> text;  // absent: no file at all
        std::string error;                // after "<manifest path>"
    };
    const std::string row = "x1\tx.txt\t/s/x.txt\t" + md5_hex("x") + "\n";
    const Case cases[] = {
        {"no such file", std::nullopt, ": can't read the manifest: No such file or directory"},
        {"missing column", "DRS_ID\tFILE_NAME\tPATH\nx1\tx.txt\t/s/x.txt\n",
         ": no column 'MD5_CHECKSUM' (columns: DRS_ID, FILE_NAME, PATH)"},
        {"aspera columns in a drs run", "file_uuid\tfile_name\tpath\tgenerated_md5\n" + row, ": no column 'DRS_ID'"},
        {"names are case-sensitive", "drs_id\tFILE_NAME\tPATH\tMD5_CHECKSUM\n" + row, ": no column 'DRS_ID'"},
        {"empty file", "", ": no column 'DRS_ID' (the file has no header line)"},
        {"unterminated quote", "DRS_ID\tFILE_NAME\tPATH\tMD5_CHECKSUM\n" + row + "x2\t\"open.txt\t/s/o.txt\tab\n",
         ":3: unterminated quoted cell"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Site site;
        site.portal.add_file(portal::text_file("x1", "x"));
        const fs::path manifest = site.install.work_dir() / "manifest.tsv";
        if (c.text) site.install.write_file(manifest, *c.text);

        const Result r = site.run(manifest);

        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.err, manifest.string() + c.error));
        EXPECT_TRUE(contains(r.out, "Starting the Download Process\n"));
        EXPECT_TRUE(lacks(r.out, "Finished the Download Process"));
        EXPECT_EQ(site.portal.count(Route::login), 1u) << "the login comes first";
        EXPECT_EQ(site.portal.count(), 1u) << "a row was run";
        EXPECT_FALSE(fs::exists(site.output()));
    }
}

// The values the count refuses are in the unit table of pool_size; one shows the way out.
TEST(RunDriver, AnUnusableProcessCountStopsTheRunAfterLoginAndManifest) {
    {
        Site site;
        const Result r = site.run(site.manifest(site.add_texts(2)), {"--processes", "two"});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.err, "--processes: 'two' is not a whole number from 1 to 1024"));
        EXPECT_TRUE(lacks(r.out, "Finished the Download Process"));
        EXPECT_EQ(site.portal.count(Route::login), 1u);
        EXPECT_EQ(site.portal.count(), 1u) << "a row was run";
        EXPECT_FALSE(fs::exists(site.output()));
    }
    // The manifest is read before the count is looked at.
    Site site;
    const fs::path missing = site.install.work_dir() / "missing.tsv";
    const Result r = site.run(missing, {"--processes", "0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, missing.string() + ": can't read the manifest"));
    EXPECT_TRUE(lacks(r.err, "--processes"));
}

// ---- failed rows ---------------------------------------------------------------------------

// Every row is attempted (a failure does not end its batch), each failure is named at once, and
// the count of failures is the last word.
TEST(RunDriver, FailedRowsAreNamedCountedAndTheOthersAreStillFetched) {
    Site site;
    std::vector<portal::FileSpec> files = site.add_texts(10);
    // Ten rows on two workers: batches of two, so f0 and f1 share one, as do f4 and f5.
    portal::FileSpec unknown = files[0];
    unknown.id = "nowhere";
    files[0] = unknown;  // the portal has no such object: 404
    site.portal.add_fault(Fault::reply(Route::file, 500, "storage trouble", "text/plain").for_id("f4"));
    files[9] = site.add_generated("f9", 300000);
    site.portal.add_fault(Fault::break_after(1000).for_id("f9"));
    std::vector<Row> rows;
    for (const auto& file : files) rows.push_back(Site::row(file));
    rows[7][3] = md5_hex("something else");  // f7: a checksum mismatch is a failed file too

    const Result r = site.run(site.manifest_of(rows), {"--checksum"});

    EXPECT_EQ(r.status, 1);
    const std::vector<std::string> err = lines(r.err);
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.back(), "4 of 10 files failed");
    EXPECT_EQ(err.size(), 5u) << r.err;
    for (const char* named :
         {"f0.txt (nowhere): ", "f4.txt (f4): ", "f7.txt (f7): checksum mismatch", "f9.bin (f9): "}) {
        EXPECT_EQ(std::count_if(err.begin(), err.end(), [&](const std::string& l) { return l.rfind(named, 0) == 0; }),
                  1)
            << named << " in\n"
            << r.err;
    }
    EXPECT_TRUE(contains(r.out, "<Response [404]>\n"));
    EXPECT_TRUE(lacks(r.out, "Finished the Download Process"));
    for (const std::size_t i : {1u, 2u, 3u, 5u, 6u, 8u}) {
        EXPECT_EQ(read_file(site.local(files[i])), *files[i].content) << files[i].id;
        EXPECT_TRUE(contains(
            r.out, "File Name: " + files[i].name + "\nUUID: " + files[i].id + "\nChecksum Validation: Successful\n"));
    }
    EXPECT_TRUE(contains(r.out, "File Name: f7.txt\nUUID: f7\nChecksum Validation: Error Checksum Mismatch\n"));
    EXPECT_EQ(reports(r.out), 7u);
    EXPECT_FALSE(fs::exists(site.local(files[0])));
    EXPECT_FALSE(fs::exists(site.local(files[4])));
    EXPECT_FALSE(fs::exists(site.local(files[9])));
    EXPECT_TRUE(lacks(r.out + r.err, site.portal.access_token()));
}

// ---- the processes of a run ----------------------------------------------------------------

std::string cmdline_of(pid_t pid) {
    try {
        return read_file("/proc/" + std::to_string(pid) + "/cmdline");
    } catch (const std::runtime_error&) {
        return "";
    }
}

std::uintmax_t size_or_zero(const fs::path& file) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    return ec ? 0 : size;
}

// Downloads that stall after a few bytes keep a run busy for as long as a test needs it.
struct StalledRun {
    static constexpr std::uint64_t arrived = 1000;

    explicit StalledRun(std::size_t count, const std::string& password = "password")
        : site(options(password), patient()) {
        for (std::size_t i = 0; i < count; ++i) files.push_back(site.add_generated("g" + std::to_string(i), 100000));
    }

    // The client waits longer than any test: only the portal ends a stall.
    static InstallOptions patient() {
        InstallOptions o;
        o.stall_timeout = 60;
        return o;
    }

    static portal::PortalOptions options(const std::string& password) {
        portal::PortalOptions o;
        o.users = {{"user", password, ""}};
        return o;
    }

    fs::path part(const portal::FileSpec& file) const { return site.local(file).string() + ".part"; }

    // True once `busy` downloads have started and written what the portal sends before stalling.
    bool wait_until_stalled(std::size_t busy) const {
        return eventually([&] {
            std::size_t stalled = 0;
            for (const auto& file : files) stalled += size_or_zero(part(file)) == arrived ? 1u : 0u;
            return stalled >= busy;
        });
    }

    Site site;
    std::vector<portal::FileSpec> files;
};

TEST(RunDriver, ThePasswordIsNotInTheProcessListOfAnyProcessOfTheRun) {
    const std::string password = "Pw-8f3kq!zz";
    const std::vector<std::vector<std::string>> forms{
        {"--password", password}, {"--password=" + password}, {"--pass", password}, {"--pas=" + password}};
    for (const auto& form : forms) {
        SCOPED_TRACE(form.front());
        StalledRun run(2, password);
        run.site.portal.add_fault(Fault::stall_after(StalledRun::arrived, 60));
        const fs::path manifest = run.site.manifest(run.files);
        std::vector<std::string> args{"--user_name",        "user",
                                      "--manifest",         manifest.string(),
                                      "--output_directory", run.site.output().string(),
                                      "--download_type",    "drs"};
        args.insert(args.begin() + 2, form.begin(), form.end());
        Process cli = run.site.install.start(args);

        ASSERT_TRUE(run.wait_until_stalled(2));
        std::vector<pid_t> processes{cli.pid()};
        for (const pid_t pid : live_descendants(cli.pid())) processes.push_back(pid);
        EXPECT_EQ(processes.size(), 3u) << "the main process and two workers";
        for (const pid_t pid : processes) {
            const std::string cmdline = cmdline_of(pid);
            EXPECT_TRUE(contains(cmdline, manifest.string())) << "not the run's process list: " << pid;
            EXPECT_TRUE(lacks(cmdline, password)) << pid;
            EXPECT_TRUE(lacks(cmdline, password.substr(3))) << pid;
        }
        const Result r = cli.signal_and_wait(SIGTERM);
        EXPECT_EQ(r.status, 143);
        for (const std::string& text : {r.out, r.err}) {
            EXPECT_TRUE(lacks(text, password));
            EXPECT_TRUE(lacks(text, run.site.portal.access_token()));
        }
    }
}

// SIGINT or SIGTERM mid-run: every worker stops, no process is left, what arrived stays in the
// .part files, and the status tells which signal it was.
TEST(RunDriver, AnInterruptedRunStopsEveryWorkerAndKeepsThePartFiles) {
    struct Case {
        const char* what;
        int signal;
        SignalTo to;
        int status;
        const char* name;
    };
    const Case cases[] = {
        {"SIGINT", SIGINT, SignalTo::process, 130, "SIGINT"},
        {"SIGTERM", SIGTERM, SignalTo::process, 143, "SIGTERM"},
        {"Ctrl-C at a terminal", SIGINT, SignalTo::group, 130, "SIGINT"},
        {"SIGTERM to the group", SIGTERM, SignalTo::group, 143, "SIGTERM"},
        {"SIGHUP", SIGHUP, SignalTo::process, 129, "SIGHUP"},
        {"a closed terminal", SIGHUP, SignalTo::group, 129, "SIGHUP"},
        {"SIGQUIT", SIGQUIT, SignalTo::process, 131, "SIGQUIT"},
        {"Ctrl-\\ at a terminal", SIGQUIT, SignalTo::group, 131, "SIGQUIT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StalledRun run(4);
        run.site.portal.add_fault(Fault::stall_after(StalledRun::arrived, 60));
        Process cli = run.site.install.start(run.site.args(run.site.manifest(run.files), {"--checksum"}));
        ASSERT_TRUE(run.wait_until_stalled(2));
        EXPECT_EQ(live_descendants(cli.pid()).size(), 2u);

        const Result r = cli.signal_and_wait(c.signal, c.to);

        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(contains(r.err, std::string("interrupted by ") + c.name));
        EXPECT_TRUE(lacks(r.out, "Finished the Download Process"));
        // The test is a subreaper: a worker orphaned by the main process would be listed here.
        EXPECT_TRUE(live_descendants(::getpid()).empty());
        std::size_t kept = 0;
        for (const auto& file : run.files) {
            EXPECT_FALSE(fs::exists(run.site.local(file))) << file.id;
            if (size_or_zero(run.part(file)) == StalledRun::arrived) ++kept;
        }
        EXPECT_EQ(kept, 2u);
    }
}

// A main process that dies without a word (kill -9, the OOM killer) takes its workers with it: none
// goes on downloading for itself.
TEST(RunDriver, WorkersEndSoonAfterTheMainProcessIsKilled) {
    StalledRun run(4);
    run.site.portal.add_fault(Fault::stall_after(StalledRun::arrived, 60));
    Process cli = run.site.install.start(run.site.args(run.site.manifest(run.files)));
    ASSERT_TRUE(run.wait_until_stalled(2));
    const std::vector<pid_t> workers = live_descendants(cli.pid());
    ASSERT_EQ(workers.size(), 2u);

    const Result r = cli.signal_and_wait(SIGKILL);

    EXPECT_EQ(r.status, 128 + SIGKILL);
    // The test is a subreaper: the orphaned workers would live on below it.
    EXPECT_TRUE(eventually([] { return live_descendants(::getpid()).empty(); }, 10s))
        << live_descendants(::getpid()).size() << " processes of the run left";
}

// The password is overwritten before the program does anything else: while it still waits for
// its configuration (here a FIFO that only opens when the test writes it), the process list no
// longer shows it, and the run still logs in with it.
TEST(RunDriver, ThePasswordIsHiddenBeforeTheConfigurationIsRead) {
    const std::string password = "Pw-early-4k2";
    portal::PortalOptions options;
    options.users = {{"user", password, ""}};
    Site site(options);
    const auto files = site.add_texts(1);
    const fs::path manifest = site.manifest(files);
    const std::string config = read_file(site.install.config_file());
    fs::remove(site.install.config_file());
    ASSERT_EQ(::mkfifo(site.install.config_file().c_str(), 0600), 0);
    Process cli = site.install.start({"--user_name", "user", "--pass", password, "--manifest", manifest.string(),
                                      "--output_directory", site.output().string(), "--download_type", "drs"});

    // A writer can open the FIFO only once the program has opened it to read the configuration.
    os::Fd fifo;
    ASSERT_TRUE(eventually(
        [&] {
            fifo.reset(::open(site.install.config_file().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
            return static_cast<bool>(fifo);
        },
        10s));
    const std::string cmdline = cmdline_of(cli.pid());
    EXPECT_TRUE(contains(cmdline, manifest.string()));
    EXPECT_TRUE(lacks(cmdline, password));
    ASSERT_TRUE(os::write_all(fifo.get(), config));
    fifo.reset();
    const Result r = cli.wait(30s);

    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(site.local(files[0])), *files[0].content);
    EXPECT_EQ(site.portal.requests(Route::login).at(0).body,
              "username=user&password=" + portal::percent_encode(password));
}

// A worker that dies mid-row fails that row, naming the signal; the rest of its batch and every
// other row still run on a replacement, and the run ends.
TEST(RunDriver, AWorkerKilledMidRowFailsOnlyThatRow) {
    const rlimit no_core{0, 0};  // a crash here is staged: no core file for it
    ::setrlimit(RLIMIT_CORE, &no_core);
    for (const int sig : {SIGKILL, SIGSEGV}) {
        SCOPED_TRACE(sig);
        StalledRun run(1);
        std::vector<portal::FileSpec> files = run.files;
        const std::vector<portal::FileSpec> more = run.site.add_texts(7);
        files.insert(files.end(), more.begin(), more.end());
        run.site.portal.add_fault(Fault::stall_after(StalledRun::arrived, 60).for_id("g0"));
        // One worker, eight rows: batches of two, so g0 shares its batch with f0.
        Process cli = run.site.install.start(run.site.args(run.site.manifest(files), {"--processes", "1"}));
        ASSERT_TRUE(run.wait_until_stalled(1));
        const std::vector<pid_t> workers = live_descendants(cli.pid());
        ASSERT_EQ(workers.size(), 1u);

        ::kill(workers.front(), sig);
        const Result r = cli.wait(60s);

        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.err, "g0.bin (g0): worker process killed by signal " + std::to_string(sig) + " (" +
                                        ::strsignal(sig) + ")\n"));
        EXPECT_EQ(last_line(r.err), "1 of 8 files failed");
        for (const auto& file : more) EXPECT_EQ(read_file(run.site.local(file)), *file.content) << file.id;
        EXPECT_EQ(reports(r.out), 7u);
        EXPECT_TRUE(live_descendants(::getpid()).empty());
    }
}

// With attempts left, the row of a worker that died runs again on the replacement, and resumes
// from what the dead worker had written; the death counts as one attempt.
TEST(RunDriver, AWorkerKilledMidRowWithRetriesLeftCompletesItsRowOnTheReplacement) {
    StalledRun run(1);
    std::vector<portal::FileSpec> files = run.files;
    const std::vector<portal::FileSpec> more = run.site.add_texts(3);
    files.insert(files.end(), more.begin(), more.end());
    run.site.portal.add_fault(Fault::stall_after(StalledRun::arrived, 60).for_id("g0").limit(1));
    Process cli = run.site.install.start(
        run.site.args(run.site.manifest(files), {"--processes", "1", "--retries", "1", "--checksum"}));
    ASSERT_TRUE(run.wait_until_stalled(1));
    const std::vector<pid_t> workers = live_descendants(cli.pid());
    ASSERT_EQ(workers.size(), 1u);

    ::kill(workers.front(), SIGKILL);
    const Result r = cli.wait(60s);

    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "g0.bin (g0): worker process killed by signal 9 (Killed); retry 1 of 1 in 0.0 s\n"));
    EXPECT_EQ(file_md5(run.site.local(files[0])), portal::md5_of(files[0]));
    const auto downloads = run.site.portal.requests(Route::file);
    ASSERT_GE(downloads.size(), 2u);
    EXPECT_EQ(downloads[1].header("Range"), "bytes=" + std::to_string(StalledRun::arrived) + "-");
    EXPECT_EQ(reports(r.out), 4u);
    EXPECT_EQ(last_line(r.out), "Finished the Download Process");
    EXPECT_TRUE(live_descendants(::getpid()).empty());
}

}  // namespace
}  // namespace brenvik::e2e

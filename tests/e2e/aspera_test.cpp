// Aspera runs of the real binary against the test portal, with a stand-in transfer tool in the
// installation's bin/: it records its argument vector, "transfers" a file from a local remote tree
// into the destination, and exits with a chosen status.

#include "checks.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <nlohmann/json.hpp>

namespace brenvik::e2e {
namespace {

using portal::Fault;
using portal::Route;

const std::vector<std::string> header{"file_uuid", "file_name", "path", "generated_md5"};

template <typename T>
std::vector<T> sorted(std::vector<T> items) {
    std::sort(items.begin(), items.end());
    return items;
}

class AsperaRun : public ::testing::Test {
protected:
    AsperaRun() : install_(portal_) {
        fs::create_directories(records());
        fs::create_directories(remote());
    }

    fs::path records() const { return install_.root() / "records"; }
    fs::path remote() const { return install_.root() / "remote"; }
    fs::path tool() const { return install_.data_dir() / "bin" / "ascp-linux"; }
    fs::path output() const { return install_.work_dir() / "out dir"; }

    // The stand-in: records "$0" and its arguments NUL-separated (one file per run), copies
    // <remote tree><path of the source> into the destination (its last argument) under the
    // source's base name, runs `extra`, and exits with `status`.
    // `shift`: arguments more than the sixteen ahead of the source ("-l <rate>").
    void install_tool(int status, const std::string& extra = "", int shift = 0) const {
        std::string script = "#!/bin/sh\n";
        script += "printf '%s\\0' \"$0\" \"$@\" > '" + records().string() + "/run.'$$\n";
        script += "src=\"${" + std::to_string(15 + shift) + "#*:}\"\n";
        script += "remote='" + remote().string() + "'\n";
        script +=
            "[ -f \"$remote$src\" ] && cat \"$remote$src\" > \"${" + std::to_string(16 + shift) + "}/${src##*/}\"\n";
        script += extra + "\nexit " + std::to_string(status) + "\n";
        install_.install_tool("ascp-linux", script);
    }

    // A file of the remote tree, and its manifest row.
    std::vector<std::string> remote_file(const std::string& uuid, const std::string& path, const std::string& content,
                                         const std::string& md5 = "") const {
        install_.write_file(remote().string() + path, content);
        return {uuid, path.substr(path.rfind('/') + 1), path, md5.empty() ? md5_hex(content) : md5};
    }

    Result run(const std::vector<std::vector<std::string>>& rows, std::vector<std::string> extra = {}) const {
        std::vector<std::vector<std::string>> manifest{header};
        manifest.insert(manifest.end(), rows.begin(), rows.end());
        std::vector<std::string> args =
            cli_args(portal_.user(), install_.write_manifest("manifest.tsv", manifest), output(), "aspera");
        args.insert(args.end(), extra.begin(), extra.end());
        return install_.run(args);
    }

    // Every recorded argument vector.
    std::vector<std::vector<std::string>> recorded() const {
        std::vector<std::vector<std::string>> runs;
        for (const auto& entry : fs::directory_iterator(records())) {
            const std::string text = read_file(entry.path());
            std::vector<std::string> args;
            for (std::size_t start = 0; start < text.size();) {
                const std::size_t end = text.find('\0', start);
                args.push_back(text.substr(start, end - start));
                start = end + 1;
            }
            runs.push_back(args);
        }
        return runs;
    }

    // What the tool must receive for `path`, delivered into the row directory `directory`.
    std::vector<std::string> expected_argv(const std::string& path, const std::string& directory) const {
        const std::string key = (install_.data_dir() / "etc" / "asperaweb_id_dsa.openssh").string();
        return {tool().string(),
                "-v",
                "-L",
                directory,
                "-i",
                key,
                "-O",
                "33001",
                "-P",
                "33001",
                "-W",
                portal_.transfer_token(path),
                "--user",
                "varnstow",
                "-p",
                "127.0.0.1:" + path,
                directory};
    }

    std::string row_dir(const std::string& remote_directory) const {
        return fs::weakly_canonical(output()).string() + "/" + remote_directory;
    }

    portal::Portal portal_;
    Installation install_;
};

TEST_F(AsperaRun, EachFileGetsItsOwnTokenAndTheExactArgumentVector) {
    install_tool(0);
    const std::string odd = "/s3/it's \"q\" $(touch pwned) `id` ;&|*\\.txt";
    const auto a = remote_file("u-1", "/s1/dir/a.txt", "alpha\n");
    const auto b = remote_file("u-2", "/s2/b c.txt", "beta\n");
    const auto c = remote_file("u-3", odd, "gamma\n");
    const Result result = run({a, b, c});

    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(contains(result.out, "Finished the Download Process"));
    EXPECT_EQ(sorted(recorded()), sorted<std::vector<std::string>>({expected_argv("/s1/dir/a.txt", row_dir("/s1/dir")),
                                                                    expected_argv("/s2/b c.txt", row_dir("/s2")),
                                                                    expected_argv(odd, row_dir("/s3"))}));
    EXPECT_EQ(read_file(output() / "s3" / "it's \"q\" $(touch pwned) `id` ;&|*\\.txt"), "gamma\n");
    EXPECT_FALSE(fs::exists(install_.work_dir() / "pwned"));

    // One token request per file, for exactly that path, with the bearer headers in their order.
    std::vector<std::string> paths;
    for (const auto& request : portal_.requests(Route::transfer_token)) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.path, "/data/download/token");
        expect_bearer_headers(request, portal_.access_token());
        const nlohmann::json body = nlohmann::json::parse(request.body);
        ASSERT_TRUE(body.is_object() && body.size() == 1 && body["paths"].is_array() && body["paths"].size() == 1)
            << request.body;
        paths.push_back(body["paths"][0].get<std::string>());
    }
    EXPECT_EQ(sorted(paths), sorted<std::string>({"/s1/dir/a.txt", "/s2/b c.txt", odd}));
    for (const char* uuid : {"UUID: u-1", "UUID: u-2", "UUID: u-3"}) EXPECT_TRUE(contains(result.out, uuid));
    EXPECT_TRUE(lacks(result.out, "Checksum Validation: Successful"));
}

// Under a rate limit each worker's tool gets the run's rate divided among the workers, in its own
// unit (1000 bits a second, rounded down), after the ports; the key counts as the option does.
TEST_F(AsperaRun, UnderARateLimitEachToolGetsItsWorkersShareOfTheRate) {
    install_tool(0, "", 2);
    const std::string config = read_file(install_.config_file());
    struct Case {
        const char* what;
        std::vector<std::string> extra;
        std::string key;  // an http/limit-rate line (the http section is the last)
        std::size_t rows;
        const char* kilobits;
    };
    const Case cases[] = {
        {"1 MiB/s over 2 workers", {"--limit_rate", "1M", "--processes", "2"}, "", 3, "4194"},
        {"1 MiB/s, one row: one worker", {"--limit_rate", "1m", "--processes", "4"}, "", 1, "8388"},
        {"the key over 2 workers", {"--processes", "2"}, "  limit-rate: 10k\n", 2, "40"},
        {"the option wins over the key", {"--limit_rate", "250", "--processes", "1"}, "  limit-rate: 1G\n", 1, "2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        install_.write_config(config + c.key);
        fs::remove_all(records());
        fs::create_directories(records());
        fs::remove_all(output());
        std::vector<std::vector<std::string>> rows;
        std::vector<std::vector<std::string>> expected;
        for (std::size_t i = 0; i < c.rows; ++i) {
            const std::string path = "/s1/f" + std::to_string(i) + ".txt";
            rows.push_back(remote_file("u-" + std::to_string(i), path, "file " + std::to_string(i) + "\n"));
            std::vector<std::string> argv = expected_argv(path, row_dir("/s1"));
            argv.insert(argv.begin() + 10, {"-l", c.kilobits});
            expected.push_back(argv);
        }
        const Result result = run(rows, c.extra);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(sorted(recorded()), sorted(expected));
        EXPECT_EQ(read_file(output() / "s1" / "f0.txt"), "file 0\n");
    }
}

TEST_F(AsperaRun, ARefusedTokenFailsTheRowWithoutStartingTheTool) {
    install_tool(0);
    portal_.add_fault(Fault::reply(Route::transfer_token, 403, R"({"error":"forbidden"})"));
    const Result result = run({remote_file("u-1", "/s1/a.txt", "alpha\n")});

    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(contains(result.err, "a.txt (u-1): no transfer token for '/s1/a.txt'"));
    EXPECT_EQ(portal_.count(Route::transfer_token), 1u);
    EXPECT_TRUE(recorded().empty());
    EXPECT_TRUE(lacks(result.out, "File Name:"));
    EXPECT_TRUE(lacks(result.out, "forbidden"));  // the refusal itself prints nothing
}

TEST_F(AsperaRun, AFailingToolPrintsThreeMessagesAndFailsTheRowWithoutItsToken) {
    install_tool(1, "echo 'tool says out'; echo 'tool says err' >&2");
    const Result result = run({remote_file("u-1", "/s1/a.txt", "alpha\n")}, {"--checksum"});

    const std::string failure = "transfer tool " + tool().string() + " exited with status 1";
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(contains(result.out, "Error executing binary: " + failure +
                                         "\n"
                                         "Stdout: tool says out\n\n"
                                         "Stderr: tool says err\n\n"));
    EXPECT_TRUE(contains(result.err, "a.txt (u-1): " + failure));
    // The tool did write the file, but a failed run is never checked or reported.
    EXPECT_TRUE(fs::exists(output() / "s1" / "a.txt"));
    EXPECT_TRUE(lacks(result.out, "File Name:"));
    const std::string token = portal_.transfer_token("/s1/a.txt");
    EXPECT_TRUE(lacks(result.out, token));
    EXPECT_TRUE(lacks(result.err, token));
}

// With --retries a failed run and a busy transfer-token service are tried again; only the last
// run's output is shown, so a row that got there in the end shows none.
TEST_F(AsperaRun, AFailedRunOrABusyTokenServiceIsRetried) {
    const fs::path marker = install_.root() / "failed-once";
    install_tool(0, "[ -e '" + marker.string() + "' ] || { touch '" + marker.string() +
                        "'; echo 'first run fails'; exit 3; }");
    portal_.add_fault(Fault::reply(Route::transfer_token, 503, "{}").limit(1));
    const Result result = run({remote_file("u-1", "/s1/a.txt", "alpha\n")}, {"--checksum", "--retries", "3"});

    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(portal_.count(Route::transfer_token), 3u);
    EXPECT_EQ(recorded().size(), 2u);
    EXPECT_TRUE(lacks(result.out, "Error executing binary"));
    EXPECT_TRUE(lacks(result.out, "first run fails"));
    EXPECT_TRUE(contains(result.err, "exited with status 3; retry 2 of 3 in "));
    EXPECT_TRUE(contains(result.out, "Successful"));
}

TEST_F(AsperaRun, OnlyTheLastFailedRunShowsItsOutput) {
    install_tool(1, "echo \"run $$\"");
    const Result result = run({remote_file("u-1", "/s1/a.txt", "alpha\n")}, {"--retries", "1"});

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(recorded().size(), 2u);
    EXPECT_EQ(occurrences(result.out, "Error executing binary: "), 1u);
    EXPECT_EQ(occurrences(result.out, "Stdout: run "), 1u);
}

TEST_F(AsperaRun, AMissingToolIsReportedLikeAFailedRun) {
    const Result result = run({remote_file("u-1", "/s1/a.txt", "alpha\n")});

    const std::string failure = "transfer tool " + tool().string() + " can't be started: No such file or directory";
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(contains(result.out, "Error executing binary: " + failure + "\nStdout: \nStderr: \n"));
    EXPECT_TRUE(contains(result.err, "a.txt (u-1): " + failure));
    EXPECT_EQ(portal_.count(Route::transfer_token), 1u);
}

TEST_F(AsperaRun, MegabytesOnBothStreamsOfTheToolNeitherStallNorGetLost) {
    install_tool(1, "yes err | head -c 4194304 >&2; yes out | head -c 4194304; yes err | head -c 1048576 >&2");
    const Result result = run({remote_file("u-1", "/s1/a.txt", "alpha\n")});

    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 1);
    std::string out, err;
    for (int i = 0; i < 1048576; ++i) out += "out\n";
    for (int i = 0; i < 1310720; ++i) err += "err\n";
    // Cut the two captures out and compare them whole: a find() with a 4 MiB needle is quadratic
    // under AddressSanitizer, whose memcmp checks the whole needle at every candidate.
    const auto stdout_at = result.out.find("\nStdout: ");
    const auto stderr_at = result.out.find("\nStderr: ");
    ASSERT_NE(stdout_at, std::string::npos);
    ASSERT_NE(stderr_at, std::string::npos);
    EXPECT_TRUE(result.out.compare(stdout_at + 9, stderr_at - stdout_at - 9, out) == 0);
    EXPECT_TRUE(result.out.compare(stderr_at + 9, std::string::npos, err + "\n") == 0);
}

TEST_F(AsperaRun, TheChecksumOfTheFileTheToolWrote) {
    install_tool(0);
    const auto good = remote_file("u-1", "/s1/a.txt", "alpha\n");
    const auto bad = remote_file("u-2", "/s2/b.txt", "beta\n", md5_hex("something else"));
    const Result result = run({good, bad}, {"--checksum"});

    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(contains(result.out, "File Name: a.txt\nUUID: u-1\nChecksum Validation: Successful\n"));
    EXPECT_TRUE(contains(result.out, "File Name: b.txt\nUUID: u-2\nChecksum Validation: Error Mismatch Checksum.\n"));
    EXPECT_TRUE(contains(result.err, "b.txt (u-2): checksum mismatch: expected " + md5_hex("something else") +
                                         ", got " + md5_hex("beta\n")));
    EXPECT_TRUE(lacks(result.err, "(u-1)"));
    EXPECT_EQ(read_file(output() / "s2" / "b.txt"), "beta\n");  // the file stays
}

// A tool that hangs is stopped with the run: Ctrl-C (SIGINT to the terminal's process group), or
// SIGTERM to the program while the tool even ignores SIGTERM.
TEST_F(AsperaRun, AnInterruptedRunLeavesNoToolBehind) {
    struct Case {
        int signal;
        SignalTo to;
        const char* tool_extra;
        int status;
    };
    const Case cases[] = {
        {SIGINT, SignalTo::group, "sleep 600", 130},
        {SIGTERM, SignalTo::process, "trap '' TERM; sleep 600", 143},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.signal);
        for (const auto& entry : fs::directory_iterator(records())) fs::remove(entry.path());
        const fs::path pid_file = install_.root() / "tool.pid";
        fs::remove(pid_file);
        install_tool(0, "echo $$ > '" + pid_file.string() + ".tmp'; mv '" + pid_file.string() + ".tmp' '" +
                            pid_file.string() + "'; " + c.tool_extra);
        std::vector<std::vector<std::string>> manifest{header, remote_file("u-1", "/s1/a.txt", "alpha\n")};
        Process cli = install_.start(
            cli_args(portal_.user(), install_.write_manifest("manifest.tsv", manifest), output(), "aspera"));

        ASSERT_TRUE(eventually([&] { return fs::exists(pid_file); })) << "the tool never started";
        const pid_t tool_pid = std::stoi(read_file(pid_file));

        const Result result = cli.signal_and_wait(c.signal, c.to);

        EXPECT_EQ(result.status, c.status) << result.err;
        // The test process is a subreaper: a tool orphaned by its worker would be listed here.
        EXPECT_TRUE(live_descendants(::getpid()).empty());
        const auto tool = proc_stat(tool_pid);
        EXPECT_FALSE(tool && tool->live()) << "tool " << tool_pid << " still running";
    }
}

// Only the MD5 tells an Aspera file complete: with --checksum a matching file is reported as if
// fetched, with no token request and no tool run; without it the file is fetched as usual.
TEST_F(AsperaRun, SkipExistingNeedsTheChecksumAndThenRunsNoTool) {
    install_tool(0);
    const auto row = remote_file("u-1", "/s1/a.txt", "alpha\n");
    const Result first = run({row}, {"--checksum"});
    ASSERT_EQ(first.status, 0) << first.err;
    fs::remove_all(records());
    fs::create_directories(records());
    portal_.clear_requests();

    const Result skipped = run({row}, {"--checksum", "--skip_existing"});
    EXPECT_EQ(skipped.status, 0) << skipped.err;
    EXPECT_EQ(skipped.out, first.out);
    EXPECT_EQ(portal_.count(Route::transfer_token), 0u);
    EXPECT_TRUE(recorded().empty());

    const Result unchecked = run({row}, {"--skip_existing"});
    EXPECT_EQ(unchecked.status, 0) << unchecked.err;
    EXPECT_EQ(portal_.count(Route::transfer_token), 1u);
    EXPECT_EQ(recorded().size(), 1u);
}

}  // namespace
}  // namespace brenvik::e2e

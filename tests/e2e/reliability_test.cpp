// Runs that the machine or the network around them make go wrong: a file-size limit while writing,
// an output tree that can't be written, a portal that resets connections, a server that accepts
// and never answers, a port nobody listens on. Each row ends named, good rows still arrive, files
// already there are not damaged, and the run always ends.

#include "site.h"

#include <atomic>
#include <iostream>
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace brenvik::e2e {
namespace {

fs::path program(const char* name) {
    for (const char* dir : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
        const fs::path candidate = fs::path(dir) / name;
        if (fs::exists(candidate)) return candidate;
    }
    return {};
}

class Reliability : public DrsRun {
protected:
    // The installed program started through `wrapper` (its arguments, then the program's).
    Result run_wrapped(const fs::path& wrapper, std::vector<std::string> wrapper_args,
                       const std::vector<std::string>& args) const {
        wrapper_args.push_back(install.binary().string());
        wrapper_args.insert(wrapper_args.end(), args.begin(), args.end());
        return e2e::run(wrapper, wrapper_args, RunOptions{install.work_dir(), 90s, {}});
    }

    FileSpec add_generated(const std::string& id, const std::string& path, std::uint64_t size) {
        return add(portal::generated_file(id, size, size + 11).at(path));
    }
};

// ---- the file system refuses -----------------------------------------------------------------

// A write past the file-size limit is refused (EFBIG, not a SIGXFSZ death): the row fails naming
// its .part file, the file that was there is untouched, and the same worker goes on with the next
// rows.
TEST_F(Reliability, AFileSizeLimitFailsTheRowNamingTheFileAndKeepsTheOldOne) {
    const fs::path prlimit = program("prlimit");
    if (prlimit.empty()) GTEST_SKIP() << "prlimit (util-linux) is not installed";
    const FileSpec big = add_generated("big", "/s/big.bin", 200000);
    const FileSpec small = add_generated("small", "/s/small.bin", 3000);
    install.write_file(local(big), "precious, and shorter than the limit");
    // One worker, so a worker killed by the limit would show in the rows after it.
    const std::vector<std::string> command = args({row(big), row(small)}, {"--checksum", "--processes", "1"});
    const Result result = run_wrapped(prlimit, {"--fsize=50000", "--"}, command);

    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_EQ(failure_line(result.err, "big.bin", "big"),
              "big.bin (big): cannot write '" + shown(big) + ".part': File too large");
    EXPECT_TRUE(lacks(result.err, "worker process"));
    EXPECT_EQ(last_line(result.err), "1 of 2 files failed");
    EXPECT_EQ(read_file(local(big)), "precious, and shorter than the limit");
    EXPECT_EQ(fs::file_size(local(big).string() + ".part"), 50000u);
    EXPECT_EQ(file_md5(local(small)), portal::md5_of(small));
    EXPECT_TRUE(contains(result.out, report("small.bin", "small", "Successful")));
    EXPECT_TRUE(lacks(result.out, "UUID: big\n"));
}

// An output tree the program may not write into (it runs as an unprivileged user, as root is
// never refused) or that runs through a regular file: the row fails naming the directory or the
// file, nothing is requested for a row without a directory, and what was there stays.
TEST_F(Reliability, AnOutputTreeThatCannotBeWrittenFailsTheRowsNamingWhere) {
    const fs::path setpriv = program("setpriv");
    const bool as_root = ::geteuid() == 0;
    if (as_root && setpriv.empty()) GTEST_SKIP() << "setpriv (util-linux) is needed to drop root";
    const FileSpec a = add("a", "a.txt", "/s/a.txt", "alpha\n");
    const FileSpec b = add("b", "b.txt", "/locked/b.txt", "beta\n");
    const FileSpec c = add("c", "c.txt", "/c.txt", "gamma\n");

    // The installation readable for everyone, the output tree only for its owner, root.
    for (const auto& entry : fs::recursive_directory_iterator(install.root())) {
        const fs::perms search = entry.is_directory() ? fs::perms::others_exec : fs::perms::none;
        fs::permissions(entry.path(), fs::perms::others_read | search, fs::perm_options::add);
    }
    fs::permissions(install.root(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    fs::permissions(install.binary(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    install.write_file(local(b), "an older b");
    fs::create_directories(output());
    for (const fs::path& dir : {output(), output() / "locked"}) fs::permissions(dir, fs::perms(0755));

    const std::vector<std::string> command = args({row(a), row(b), row(c)}, {"--processes", "1"});
    const std::vector<std::string> nobody{"--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    const Result result = as_root ? run_wrapped(setpriv, nobody, command) : install.run(command);

    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_TRUE(
        contains(result.out, "Error creating directory '" + absolute_output() + "/s' (mkdir: Permission denied)\n"));
    EXPECT_EQ(failure_line(result.err, "a.txt", "a"),
              "a.txt (a): cannot create the row directory for '/s/a.txt' in 'out'");
    EXPECT_EQ(failure_line(result.err, "b.txt", "b"),
              "b.txt (b): cannot create '" + shown(b) + ".part.state': Permission denied");  // the mark comes first
    EXPECT_EQ(failure_line(result.err, "c.txt", "c"),
              "c.txt (c): cannot create '" + absolute_output() + "///c.txt.part.state': Permission denied");
    EXPECT_EQ(last_line(result.err), "3 of 3 files failed");
    EXPECT_TRUE(requests_for("a").empty());
    EXPECT_EQ(read_file(local(b)), "an older b");
    EXPECT_EQ(tree(output()), (std::set<std::string>{"locked", "locked/b.txt"}));
}

TEST_F(Reliability, AnOutputDirectoryBelowARegularFileFailsEveryRowNamingIt) {
    const FileSpec a = add("a", "a.txt", "/s/a.txt", "alpha\n");
    const FileSpec c = add("c", "c.txt", "/c.txt", "gamma\n");
    install.write_file("plain", "a regular file");
    const fs::path through = install.work_dir() / "plain" / "out";
    const Result result = Site::run(manifest_of({row(a), row(c)}), {}, through);

    const std::string where = fs::weakly_canonical(install.work_dir()).string() + "/plain/out";
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(contains(result.out, "Error creating directory '" + where + "/s' (mkdir: Not a directory)\n"));
    EXPECT_TRUE(contains(result.err,
                         "a.txt (a): cannot create the row directory for '/s/a.txt' in '" + through.string() + "'\n"));
    EXPECT_TRUE(contains(result.err,
                         "c.txt (c): cannot create the row directory for '/c.txt' in '" + through.string() + "'\n"));
    EXPECT_EQ(read_file(install.work_dir() / "plain"), "a regular file");
    EXPECT_EQ(portal.count(Route::drs_object), 0u);
}

// ---- the network misbehaves ------------------------------------------------------------------

// Every Nth request of any kind has its connection reset without a reply. Each row ends one way
// or the other, exactly once: its file and report, or its failure line; the count adds up and the
// run ends.
TEST_F(Reliability, APortalThatResetsEveryNthConnectionEndsEveryRowOneWayOrTheOther) {
    for (const unsigned nth : {2u, 5u}) {
        SCOPED_TRACE(nth);
        fs::remove_all(output());
        portal.clear_faults();
        portal.clear_requests();
        std::vector<FileSpec> files;
        std::vector<Row> rows;
        for (std::uint64_t i = 0; i < 16; ++i) {
            const std::string id = "n" + std::to_string(nth) + "-" + std::to_string(i);
            files.push_back(add_generated(id, "/r/d" + std::to_string(i % 4) + "/" + id + ".bin", 5000 + 100 * i));
            rows.push_back(row(files.back()));
        }
        // The login goes first and gets through; the fault counts every request after it.
        portal.add_fault(Fault::reset(Route::any, nth));
        const Result result = run(rows, {"--checksum", "--processes", "3"});

        ASSERT_FALSE(result.timed_out);
        std::size_t failed = 0;
        for (const FileSpec& file : files) {
            SCOPED_TRACE(file.id);
            const std::string line = failure_line(result.err, file.name, file.id);
            const std::size_t reported = occurrences(result.out, report(file.name, file.id, "Successful"));
            if (line.empty()) {
                EXPECT_EQ(reported, 1u);
                ASSERT_TRUE(fs::exists(local(file))) << "neither arrived nor reported failed";
                EXPECT_EQ(file_md5(local(file)), portal::md5_of(file));
            } else {
                ++failed;
                EXPECT_EQ(reported, 0u);
                EXPECT_EQ(occurrences(result.err, "(" + file.id + "): "), 1u);
                EXPECT_FALSE(fs::exists(local(file)));
                EXPECT_TRUE(lacks(line, "sig="));
            }
        }
        const std::size_t resets = portal.count() / nth;
        std::cout << "[ figures  ] reset every " << nth << ": " << portal.count() << " requests, about " << resets
                  << " reset, " << failed << " of 16 rows failed\n";
        EXPECT_GT(resets, 0u);
        if (failed == 0) {
            EXPECT_EQ(result.status, 0) << result.err;
            EXPECT_TRUE(contains(result.out, "Finished the Download Process\n"));
        } else {
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(last_line(result.err), std::to_string(failed) + " of 16 files failed");
            EXPECT_EQ(lines(result.err).size(), failed + 1) << result.err;
        }
        EXPECT_TRUE(live_descendants(::getpid()).empty());
    }
}

// A TCP port on 127.0.0.1 that accepts every connection and reads from it forever without a
// byte in reply (so no TLS handshake ever finishes). Stops by itself when it goes.
class SilentServer {
public:
    SilentServer() : socket_(LoopbackSocket::listening), thread_([this] { serve(); }) {}
    ~SilentServer() {
        stop_ = true;
        thread_.join();
    }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    int port() const { return socket_.port(); }
    std::size_t accepted() const { return accepted_; }

private:
    void serve() {
        std::vector<os::Fd> peers;
        while (!stop_) {
            std::vector<pollfd> fds{{socket_.fd(), POLLIN, 0}};
            for (const auto& peer : peers) fds.push_back({peer.get(), POLLIN, 0});
            if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                os::Fd peer(::accept4(socket_.fd(), nullptr, nullptr, SOCK_CLOEXEC));
                if (peer) {
                    peers.push_back(std::move(peer));
                    ++accepted_;
                }
            }
            for (std::size_t i = 1; i < fds.size(); ++i) {
                char sink[4096];
                if (fds[i].revents & POLLIN) (void)!::read(fds[i].fd, sink, sizeof sink);
            }
            std::erase_if(peers, [&](const os::Fd& peer) {
                for (const auto& p : fds) {
                    if (p.fd == peer.get()) return (p.revents & (POLLHUP | POLLERR)) != 0;
                }
                return false;
            });
        }
    }

    LoopbackSocket socket_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> accepted_{0};
    std::thread thread_;  // last: it starts once the members it uses exist
};

// The download URL of one row leads to a server that never answers, or to nobody: the connect
// or the stall timeout (whichever is shorter) ends that row, the others arrive, the run ends.
TEST(ReliabilityTimeouts, AServerThatNeverAnswersOrAClosedPortEndsOnlyItsRow) {
    const SilentServer silent;
    const LoopbackSocket closed(LoopbackSocket::bound);  // connections refused
    struct Case {
        const char* title;
        long connect_timeout;
        long stall_timeout;
        int port;
        std::string message;
    };
    const Case cases[] = {
        {"silent, connect timeout", 2, 60, silent.port(), "SSL connection timeout"},
        {"silent, stall timeout", 60, 2, silent.port(), "no data for 2 seconds (http/stall-timeout)"},
        {"closed port", 60, 60, closed.port(), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        InstallOptions options;
        options.connect_timeout = c.connect_timeout;
        options.stall_timeout = c.stall_timeout;
        Site site({}, options);
        std::vector<FileSpec> files;
        for (const char* id : {"one", "two", "three", "four"}) {
            const std::string path = "/t/" + std::string(id) + ".txt";
            files.push_back(site.add(portal::text_file(id, std::string("content of ") + id).at(path)));
        }
        const std::string dead = "https://127.0.0.1:" + std::to_string(c.port) + "/files/two";
        site.portal.add_fault(Fault::set_member(Route::drs_access, "url", dead + "?sig=abc").for_id("two"));
        std::vector<Row> rows;
        for (const FileSpec& file : files) rows.push_back(Site::row(file));
        const std::size_t accepted_before = silent.accepted();

        const auto began = std::chrono::steady_clock::now();
        const Result result = site.run(site.manifest_of(rows), {}, "out", 40s);
        const auto took = std::chrono::steady_clock::now() - began;

        ASSERT_FALSE(result.timed_out);
        EXPECT_LT(took, 30s) << "the timeouts did not end the row";
        EXPECT_EQ(result.status, 1);
        const std::string line = failure_line(result.err, "two.txt", "two");
        EXPECT_TRUE(contains(line, "two.txt (two): GET " + dead + ": " + c.message));
        EXPECT_TRUE(lacks(line, "sig="));
        EXPECT_EQ(last_line(result.err), "1 of 4 files failed");
        for (const FileSpec& file : files) {
            if (file.id == "two") continue;
            EXPECT_EQ(read_file(site.output() / "t" / file.name), *file.content) << file.id;
        }
        EXPECT_FALSE(fs::exists(site.output() / "t" / "two.txt.part"));
        if (c.port == silent.port()) {
            EXPECT_GT(silent.accepted(), accepted_before);
        }
        EXPECT_TRUE(live_descendants(::getpid()).empty());
    }
}

}  // namespace
}  // namespace brenvik::e2e

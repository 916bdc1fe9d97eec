// --limit_rate and http/limit-rate: one budget for the whole run, which every worker process and
// every connection draws on. Only lower bounds on the time are asserted: a run under a limit can
// be slowed by the machine, never sped up past its budget.

#include "site.h"

#include <chrono>

namespace brenvik::e2e {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t mib = 1 << 20;
// What the budget lets through before it charges time: a quarter second's worth. Doubled here,
// so that a slack in how the program starts can't make the bound too tight.
constexpr double burst_seconds = 0.5;

// Files from 1 MiB up are fetched in ranges.
InstallOptions ranged(const std::string& more = "") {
    InstallOptions options = install_options();
    options.http_extra = "  segment-min-size: 1048576\n" + more;
    return options;
}

class RateLimit : public DrsRun {
protected:
    explicit RateLimit(const InstallOptions& options = ranged()) : DrsRun(options) {}

    // Runs `rows` with `extra` and returns the seconds it took.
    double timed_run(const std::vector<Row>& rows, const std::vector<std::string>& extra) {
        const auto start = std::chrono::steady_clock::now();
        const Result r = run(rows, extra);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(r.status, 0) << r.err;
        return took.count();
    }
};

// Two files on two workers at 1 MiB/s take 4 s together less the burst: with a budget for each
// worker, or each connection, they would be done in about half that. Over one connection a file
// and over two (each worker's connections sharing one handle of transfers) alike.
TEST_F(RateLimit, TwoWorkersShareOneBudgetWhateverTheirConnections) {
    const FileSpec a = add_generated("a", 2 * mib);
    const FileSpec b = add_generated("b", 2 * mib);
    for (const char* connections : {"1", "2"}) {
        SCOPED_TRACE(std::string("--connections ") + connections);
        fs::remove_all(output());
        const double seconds = timed_run(
            {row(a), row(b)}, {"--processes", "2", "--connections", connections, "--limit_rate", "1M", "--checksum"});
        const double bytes = 4.0 * mib;
        EXPECT_LE(bytes / mib, 1.0 * (seconds + burst_seconds)) << seconds << " s";
        EXPECT_EQ(file_md5(local(a)), portal::md5_of(a));
        EXPECT_EQ(file_md5(local(b)), portal::md5_of(b));
    }
}

class RateLimitKey : public RateLimit {
protected:
    RateLimitKey() : RateLimit(ranged("  limit-rate: 512k\n")) {}
};

// The key alone limits the run; the option wins over it both ways.
TEST_F(RateLimitKey, TheKeyLimitsTheRunAndTheOptionWins) {
    const FileSpec a = add_generated("a", mib + mib / 2);
    {
        SCOPED_TRACE("the key alone: 1.5 MiB at 512 KiB/s");
        const double seconds = timed_run({row(a)}, {});
        EXPECT_GE(seconds, 3.0 - burst_seconds);
    }
    fs::remove_all(output());
    {
        SCOPED_TRACE("a lower option wins: 1.5 MiB at 256 KiB/s");
        const double seconds = timed_run({row(a)}, {"--limit_rate", "256K"});
        EXPECT_GE(seconds, 6.0 - burst_seconds);
    }
    EXPECT_EQ(file_md5(local(a)), portal::md5_of(a));
}

class RateLimitLowSpeed : public RateLimit {
protected:
    static InstallOptions low_speed_rule() {
        InstallOptions options = ranged();
        options.low_speed_limit = 1024;
        options.low_speed_time = 2;
        return options;
    }
    RateLimitLowSpeed() : RateLimit(low_speed_rule()) {}
};

// 1 KiB/s over two workers gives each connection about 512 bytes a second, below the low-speed
// rule's 1024 for three times its 2 s: the limit holds the rule below a connection's share, so the
// files arrive instead of being abandoned for being slow.
TEST_F(RateLimitLowSpeed, ALimitBelowTheLowSpeedRuleDoesNotTripIt) {
    const FileSpec a = add("a", "a.txt", "/s/a.txt", std::string(3072, 'a'));
    const FileSpec b = add("b", "b.txt", "/s/b.txt", std::string(3072, 'b'));
    const double seconds = timed_run({row(a), row(b)}, {"--processes", "2", "--limit_rate", "1k"});
    EXPECT_GE(seconds, 6.0 - burst_seconds);
    EXPECT_EQ(read_file(local(a)), std::string(3072, 'a'));
    EXPECT_EQ(read_file(local(b)), std::string(3072, 'b'));
}

// Refused before anything is sent: the option with status 2 and the usage, the key with status 1.
TEST_F(RateLimit, ABadRateIsRefusedAtStartUpNamingItBeforeAnyRequest) {
    const FileSpec a = add_text("a");
    const std::string fits =
        "a whole number of bytes a second from 1 to 9223372036854775807, with an optional k, M or G suffix "
        "(powers of 1024)";
    for (const char* value : {"0", "-5", "10T", "1.5M", "9223372036854775808", "8589934592G"}) {
        SCOPED_TRACE(value);
        const Result r = run({row(a)}, {"--limit_rate", value});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err.rfind("usage: brenvik-cli ", 0), 0u) << r.err;
        EXPECT_TRUE(contains(
            r.err, std::string("brenvik-cli: error: argument --limit_rate: '") + value + "' is not a rate: " + fits));
        EXPECT_TRUE(lacks(r.out, "Starting the Download Process"));
    }
    const std::string file = fs::canonical(install.data_dir()).string() + "/config/config.yaml";
    const std::string config = read_file(install.config_file());
    for (const char* value : {"0", "-1", "fast", "2P", "[1]", "99999999999G"}) {
        SCOPED_TRACE(value);
        install.write_config(config + "  limit-rate: " + value + "\n");  // the http section is the last
        const Result r = run({row(a)});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.err, file + ": key 'http/limit-rate' must be " + fits)) << r.err;
        EXPECT_TRUE(lacks(r.out, "Starting the Download Process"));
    }
    EXPECT_EQ(portal.count(), 0u) << "a request was sent";
    EXPECT_FALSE(fs::exists(output()));
}

}  // namespace
}  // namespace brenvik::e2e

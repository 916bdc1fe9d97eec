// brenvik-test-portal: the test portal as a process of its own, for the demo and the benchmark.
// Serves until SIGINT/SIGTERM/SIGHUP, until its parent dies, or until --max-seconds have passed.

#include "portal/client_config.h"
#include "portal/fixture.h"
#include "portal/manifest_text.h"
#include "portal/portal.h"

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <getopt.h>
#include <iostream>
#include <pthread.h>
#include <string>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace portal = brenvik::portal;

namespace {

// Printed to stdout for --help, and to stderr for an unknown option or a missing argument.
constexpr const char* usage =
    "usage: brenvik-test-portal [options]\n"
    "  --port N              listen on 127.0.0.1:N (default: an ephemeral port)\n"
    "  --cert-dir DIR        write ca.pem there (default: a temporary directory)\n"
    "  --certificate KIND    trusted | untrusted-ca | expired | wrong-host (default: trusted)\n"
    "  --fixture FILE        users, files, generated files and faults (JSON)\n"
    "  --prefix PATH         put PATH before every service path\n"
    "  --serve-dir DIR       serve every file below DIR\n"
    "  --threads N           connections served at once (default 64)\n"
    "  --ready-file FILE     write the base URL there once listening\n"
    "  --write-config FILE   write a client config.yaml for this portal\n"
    "  --write-manifest FILE write a drs manifest of all files (computes their MD5s)\n"
    "  --max-seconds N       stop after N seconds (default 3600)\n"
    "  --signed-url-lifetime S   signed download URLs expire S seconds after the access reply (0: never)\n"
    "  --expired-url-status N    403 (AccessDenied, the default) or 400 (ExpiredToken) for an expired URL\n"
    "  --access-token-lifetime S each login hands out a fresh token valid for S seconds (0: the fixed token)\n"
    "  --rate-limit BYTES        file bodies at most BYTES a second per connection (suffix k, m, g: KiB, MiB, GiB)\n"
    "  --reply-delay MS          wait MS milliseconds before every reply\n"
    "  --max-connections-per-client N  503 with Retry-After: 1 past N open connections from one address\n"
    "  --reset-every R           reset the connection of every R-th request\n"
    "  --busy-every Q            429 with Retry-After: 0 to every Q-th request the resets leave\n"
    "  --cut-once-per-file       cut the first download of every file at 50 %\n";

// Everything the command line sets: the options handed to Portal, plus files to read or write, the
// time limit and the soak fault counters, which only this process uses.
struct Settings {
    portal::PortalOptions options;
    std::string fixture, serve_dir, ready_file, config_file, manifest_file;
    long max_seconds = 3600;
    portal::SoakFaults soak;
};

// Long options without a short letter.
enum LongOnly {
    // Codes start at 256, so they never collide with the char codes getopt_long returns for short
    // options.
    signed_url_lifetime = 256,
    expired_url_status,
    access_token_lifetime,
    rate_limit,
    reply_delay,
    max_connections_per_client,
    reset_every,
    busy_every,
    cut_once_per_file,
};

// Flushes at once, so a parent reading stdout through a pipe sees the base URL line as soon as it
// is written.
void say(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// Prefixes the program name and exits. Status 2 marks a bad command line, and 1 any other failure.
[[noreturn]] void fail(const std::string& message, int status = 1) {
    std::fputs(("brenvik-test-portal: " + message + "\n").c_str(), stderr);
    std::exit(status);
}

// Accepts only a non-empty, fully consumed decimal number that is not negative. For example,
// "12x", "" and "-1" all exit with status 2.
long number(const char* text, const char* option) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (!*text || *end || value < 0) fail(std::string(option) + ": not a whole number: " + text, 2);
    return value;
}

// A whole number of bytes, optionally with k, m or g for KiB, MiB or GiB.
std::uint64_t bytes(const char* text, const char* option) {
    // Only the last character is checked for a unit, ignoring case. For example, "4M" gives unit 1
    // << 20 and digits "4", so 4194304 bytes. A bare "k" leaves empty digits, which number()
    // rejects.
    std::string digits = text;
    std::uint64_t unit = 1;
    if (!digits.empty()) {
        const char suffix = static_cast<char>(std::tolower(static_cast<unsigned char>(digits.back())));
        const std::string units = "kmg";
        if (const auto at = units.find(suffix); at != std::string::npos) {
            unit = 1ull << (10 * (at + 1));
            digits.pop_back();
        }
    }
    return static_cast<std::uint64_t>(number(digits.c_str(), option)) * unit;
}

// The only short option is -h. Every other option is long-only and maps to the letter or LongOnly
// code in the table.
Settings parse(int argc, char** argv) {
    static const option long_options[] = {{"port", required_argument, nullptr, 'p'},
                                          {"cert-dir", required_argument, nullptr, 'c'},
                                          {"certificate", required_argument, nullptr, 'k'},
                                          {"fixture", required_argument, nullptr, 'f'},
                                          {"prefix", required_argument, nullptr, 'x'},
                                          {"serve-dir", required_argument, nullptr, 'd'},
                                          {"threads", required_argument, nullptr, 't'},
                                          {"ready-file", required_argument, nullptr, 'r'},
                                          {"write-config", required_argument, nullptr, 'C'},
                                          {"write-manifest", required_argument, nullptr, 'M'},
                                          {"max-seconds", required_argument, nullptr, 's'},
                                          {"signed-url-lifetime", required_argument, nullptr, signed_url_lifetime},
                                          {"expired-url-status", required_argument, nullptr, expired_url_status},
                                          {"access-token-lifetime", required_argument, nullptr, access_token_lifetime},
                                          {"rate-limit", required_argument, nullptr, rate_limit},
                                          {"reply-delay", required_argument, nullptr, reply_delay},
                                          {"max-connections-per-client", required_argument, nullptr,
                                           max_connections_per_client},
                                          {"reset-every", required_argument, nullptr, reset_every},
                                          {"busy-every", required_argument, nullptr, busy_every},
                                          {"cut-once-per-file", no_argument, nullptr, cut_once_per_file},
                                          {"help", no_argument, nullptr, 'h'},
                                          {nullptr, 0, nullptr, 0}};
    Settings s;
    for (int c; (c = getopt_long(argc, argv, "h", long_options, nullptr)) != -1;) {
        switch (c) {
        case 'p': s.options.port = static_cast<int>(number(optarg, "--port")); break;
        case 'c': s.options.cert_dir = optarg; break;
        // An unknown certificate kind ends the process with the parser's message and status 2.
        case 'k': try { s.options.certificate = portal::parse_cert_kind(optarg);
            } catch (const std::exception& e) {
                fail(e.what(), 2);
            }
            break;
        case 'f': s.fixture = optarg; break;
        case 'x': s.options.prefix = optarg; break;
        case 'd': s.serve_dir = optarg; break;
        case 't': s.options.threads = static_cast<std::size_t>(number(optarg, "--threads")); break;
        case 'r': s.ready_file = optarg; break;
        case 'C': s.config_file = optarg; break;
        case 'M': s.manifest_file = optarg; break;
        case 's': s.max_seconds = number(optarg, "--max-seconds"); break;
        case signed_url_lifetime:
            s.options.signed_url_lifetime = std::chrono::seconds(number(optarg, "--signed-url-lifetime"));
            break;
        case expired_url_status:
            s.options.expired_url_status = static_cast<int>(number(optarg, "--expired-url-status"));
            // Portal's constructor checks this too. Checking here as well turns a bad value into a
            // command-line error with status 2, instead of status 1 later.
            if (s.options.expired_url_status != 403 && s.options.expired_url_status != 400)
                fail(std::string("--expired-url-status: 403 or 400, not ") + optarg, 2);
            break;
        case access_token_lifetime:
            s.options.access_token_lifetime = std::chrono::seconds(number(optarg, "--access-token-lifetime"));
            break;
        case rate_limit: s.options.rate_limit = bytes(optarg, "--rate-limit"); break;
        case reply_delay: s.options.reply_delay = std::chrono::milliseconds(number(optarg, "--reply-delay")); break;
        case max_connections_per_client:
            s.options.max_connections_per_client =
                static_cast<std::size_t>(number(optarg, "--max-connections-per-client"));
            break;
        case reset_every: s.soak.reset_every = static_cast<unsigned>(number(optarg, "--reset-every")); break;
        case busy_every: s.soak.busy_every = static_cast<unsigned>(number(optarg, "--busy-every")); break;
        case cut_once_per_file: s.soak.cut_once_per_file = true; break;
        // --help exits 0. The default case catches getopt_long's '?' for unknown options or
        // missing arguments, and exits 2.
        case 'h': say(usage); std::exit(0);
        default: std::fputs(usage, stderr); std::exit(2);
        }
    }
    // Positional arguments are not accepted.
    if (optind < argc) fail(std::string("unexpected argument: ") + argv[optind], 2);
    return s;
}

// Written under another name and renamed, so a reader never sees half a file.
void write_file(const std::string& file, const std::string& text) {
    // The temporary name sits in the same directory as the target, so the rename stays within one
    // filesystem and replaces any existing file in one step.
    const std::string partial = file + ".tmp";
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.flush()) fail(partial + ": cannot write");
    }
    if (std::rename(partial.c_str(), file.c_str()) != 0) fail(file + ": cannot rename into place");
}

// The signals that end serving. The same set is blocked in main and waited on in serve_until_told.
sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

// Blocks until a stop signal arrives, the parent goes away or the time is up.
void serve_until_told(long max_seconds, pid_t parent) {
    // Waits at most one second per round, so the deadline and the parent check are looked at about
    // once a second. On platforms without PR_SET_PDEATHSIG, that loop is how a dead parent is
    // noticed.
    const sigset_t set = stop_signals();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(max_seconds);
    while (std::chrono::steady_clock::now() < deadline && ::getppid() == parent) {
        const timespec second{1, 0};
        // A positive return is the number of a stop signal taken. A timeout or an interruption
        // returns -1, and the loop checks again.
        if (sigtimedwait(&set, nullptr, &second) > 0) return;
    }
}

}  // namespace

int main(int argc, char** argv) {
    // The parent is read before asking for SIGTERM on its death. The getppid check below catches a
    // parent that died before that request took effect.
    const pid_t parent = ::getppid();
#ifdef __linux__
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
#endif
    // Stop signals are taken by sigtimedwait; the portal's threads inherit the mask.
    sigset_t blocked = stop_signals();
    // With SIGPIPE blocked, writing to a connection the client closed gives an error instead of
    // ending the process.
    sigaddset(&blocked, SIGPIPE);
    // The mask is set before Portal starts any thread, so no thread can take a stop signal with
    // its default action and kill the process before sigtimedwait sees it.
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    // If the parent has already gone, the process has been re-parented, so it exits without
    // serving.
    if (::getppid() != parent) return 0;

    Settings s = parse(argc, argv);
    s.options.record = false;  // nobody can read the record of a process of its own
    try {
        // The fixture is applied first and the soak faults are appended after, so both sets end up
        // in the options.
        if (!s.fixture.empty()) portal::apply_fixture_file(s.fixture, s.options);
        for (auto& f : portal::soak_faults(s.soak)) s.options.faults.push_back(std::move(f));
        // s.options is moved into the portal and is not used after this.
        portal::Portal server(std::move(s.options));
        // The directory's files are added after construction but before the config and manifest
        // are written, so both include them.
        if (!s.serve_dir.empty()) server.add_directory(s.serve_dir);
        if (!s.config_file.empty())
            write_file(s.config_file, portal::client_config_yaml(server, {"", 0, 0, "127.0.0.1", "", -1, 0, ""}));
        // Uses stored_files() for sizes and MD5s, so the manifest covers every file served at this
        // point.
        if (!s.manifest_file.empty()) write_file(s.manifest_file, portal::drs_manifest(server.stored_files()));
        // The ready file is written last, so once it appears the config and manifest are already
        // in place and the server is listening.
        if (!s.ready_file.empty()) write_file(s.ready_file, server.base_url() + "\n");
        say(server.base_url() + "\n");
        serve_until_told(s.max_seconds, parent);
        // Stops explicitly before returning. The destructor also calls stop().
        server.stop();
    } catch (const std::exception& e) {
        // Any exception from the fixture, the portal or the file writes exits with status 1 and
        // the exception's message.
        fail(e.what());
    }
    return 0;
}

// brenvik-test-portal: the test portal as a process of its own, for the demo and the benchmark.
// Serves until SIGINT/SIGTERM/SIGHUP, until its parent dies, or until --max-seconds have passed.

#include "portal/client_config.h"
#include "portal/fixture.h"
#include "portal/manifest_text.h"
#include "portal/portal.h"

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
    "  --max-seconds N       stop after N seconds (default 3600)\n";

struct Settings {
    portal::PortalOptions options;
    std::string fixture, serve_dir, ready_file, config_file, manifest_file;
    long max_seconds = 3600;
};

void say(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

[[noreturn]] void fail(const std::string& message, int status = 1) {
    std::fputs(("brenvik-test-portal: " + message + "\n").c_str(), stderr);
    std::exit(status);
}

long number(const char* text, const char* option) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (!*text || *end || value < 0) fail(std::string(option) + ": not a whole number: " + text, 2);
    return value;
}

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
                                          {"help", no_argument, nullptr, 'h'},
                                          {nullptr, 0, nullptr, 0}};
    Settings s;
    for (int c; (c = getopt_long(argc, argv, "h", long_options, nullptr)) != -1;) {
        switch (c) {
        case 'p': s.options.port = static_cast<int>(number(optarg, "--port")); break;
        case 'c': s.options.cert_dir = optarg; break;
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
        case 'h': say(usage); std::exit(0);
        default: std::fputs(usage, stderr); std::exit(2);
        }
    }
    if (optind < argc) fail(std::string("unexpected argument: ") + argv[optind], 2);
    return s;
}

// Written under another name and renamed, so a reader never sees half a file.
void write_file(const std::string& file, const std::string& text) {
    const std::string partial = file + ".tmp";
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.flush()) fail(partial + ": cannot write");
    }
    if (std::rename(partial.c_str(), file.c_str()) != 0) fail(file + ": cannot rename into place");
}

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
    const sigset_t set = stop_signals();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(max_seconds);
    while (std::chrono::steady_clock::now() < deadline && ::getppid() == parent) {
        const timespec second{1, 0};
        if (sigtimedwait(&set, nullptr, &second) > 0) return;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const pid_t parent = ::getppid();
#ifdef __linux__
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
#endif
    // Stop signals are taken by sigtimedwait; the portal's threads inherit the mask.
    sigset_t blocked = stop_signals();
    sigaddset(&blocked, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    if (::getppid() != parent) return 0;

    Settings s = parse(argc, argv);
    s.options.record = false;  // nobody can read the record of a process of its own
    try {
        if (!s.fixture.empty()) portal::apply_fixture_file(s.fixture, s.options);
        portal::Portal server(std::move(s.options));
        if (!s.serve_dir.empty()) server.add_directory(s.serve_dir);
        if (!s.config_file.empty())
            write_file(s.config_file, portal::client_config_yaml(server, {"", 0, 0, "127.0.0.1", "", -1, 0, ""}));
        if (!s.manifest_file.empty()) write_file(s.manifest_file, portal::drs_manifest(server.stored_files()));
        if (!s.ready_file.empty()) write_file(s.ready_file, server.base_url() + "\n");
        say(server.base_url() + "\n");
        serve_until_told(s.max_seconds, parent);
        server.stop();
    } catch (const std::exception& e) {
        fail(e.what());
    }
    return 0;
}

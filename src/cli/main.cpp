#include "cli/main.h"

#include "api/api.h"
#include "cli/log/event_log.h"
#include "cli/manifest/manifest.h"
#include "cli/manifest/row_jobs.h"
#include "cli/manifest/shard.h"
#include "cli/options.h"
#include "cli/password_source.h"
#include "cli/pool/pool_size.h"
#include "cli/pool/worker_pool.h"
#include "cli/results/run_results.h"
#include "cli/rows/attempts.h"
#include "cli/rows/download_type.h"
#include "cli/usage_error.h"
#include "net/http.h"
#include "net/rate_limit.h"
#include "os/console.h"
#include "os/secret_prompt.h"
#include "os/signals.h"

#include <algorithm>
#include <csignal>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>

namespace brenvik::cli {

namespace {

// --retries or --connections, as its row of the option table reads it; absent: the configuration's.
unsigned count_option(std::string_view name, const std::optional<std::string>& text, unsigned configured) {
    return text ? static_cast<unsigned>(option_number(name, *text)) : configured;
}

// --limit_rate, else http/limit-rate: the run's one budget, made before the pool forks; none without either.
std::unique_ptr<net::RateLimit> rate_limit(const std::optional<std::string>& option, long configured) {
    const long rate = option ? option_rate(*option) : configured;
    return rate > 0 ? std::make_unique<net::RateLimit>(static_cast<std::uint64_t>(rate)) : nullptr;
}

config::Config limited(config::Config config, const net::RateLimit* limit) {
    config.http.rate_limit = limit;
    return config;
}

// The run's one login, retried as a row is when the portal or the way to it fails for a moment.
std::optional<std::string> log_in(api::User& user, const config::Config& config, unsigned retries) {
    api::Api api(user, config.endpoints, net::process_client(config.http));
    Attempts attempts(retries, config.backoff, "login");
    for (;;) {
        try {
            return api.request_brenvik_token({attempts.left(), false});
        } catch (const std::exception& e) {
            if (!attempts.retry(e)) throw;
        }
    }
}

struct Interruption {
    int signal;
    const char* name;
    ExitStatus status;
};

constexpr Interruption interruptions[] = {
    {SIGINT, "SIGINT", exit_sigint},
    {SIGTERM, "SIGTERM", exit_sigterm},
    {SIGHUP, "SIGHUP", exit_sighup},
    {SIGQUIT, "SIGQUIT", exit_sigquit},
};

// The program's own notes on standard error, under its name.
void note(std::string_view kind, const std::string& message) {
    os::console::err("brenvik-cli: " + std::string(kind) + message);
}

// "brenvik-cli: interrupted by SIGINT": the line of a run ended before any file was fetched.
std::string interrupted_line(int signal) {
    for (const Interruption& i : interruptions) {
        if (i.signal == signal) return std::string("brenvik-cli: interrupted by ") + i.name;
    }
    return "brenvik-cli: interrupted by signal " + std::to_string(signal);
}

// A prompt ended by a signal: nothing was started, so there is nothing to tell but the signal.
int interrupted(int signal) {
    os::console::err(interrupted_line(signal));
    for (const Interruption& i : interruptions) {
        if (i.signal == signal) return i.status;
    }
    return 128 + signal;
}

// From the end of its scope on, however it ends, the interrupting signals are held back.
struct HoldInterruptsAfter {
    HoldInterruptsAfter() = default;
    HoldInterruptsAfter(const HoldInterruptsAfter&) = delete;
    HoldInterruptsAfter& operator=(const HoldInterruptsAfter&) = delete;
    ~HoldInterruptsAfter() { os::BlockInterrupts::block(); }
};

struct RunLimits {
    unsigned retries;
    unsigned connections;
    Shard shard;
};

// The login, then the manifest's rows of the run's shard as jobs, kept by `results` too.
std::vector<RowJob> prepare(const config::Config& config, const Options& options, const std::string& password,
                            const RunLimits& limits, RunResults& results) {
    os::console::out("Starting the Download Process");
    if (const auto proxy = net::proxy_note(config.http.proxy)) note("", *proxy);
    api::User user{options.user_name, password, std::nullopt, std::nullopt};
    user.brenvik_token = log_in(user, config, limits.retries);
    log::note(log::Event("login").add("accepted", user.brenvik_token.has_value()));
    if (!user.brenvik_token) {
        note("warning: ",
             "the portal refused the login (check --user_name and --password); "
             "files that need an access token will fail");
    }

    Manifest manifest = read_manifest(options.manifest);
    results.keep(manifest, limits.shard);
    keep_shard(manifest, limits.shard);
    const DownloadType& type = *find_download_type(options.download_type);  // checked with the command line
    const auto run = std::make_shared<const RunSettings>(RunSettings{std::move(user),
                                                                     options.output_directory,
                                                                     options.checksum_check,
                                                                     {options.verify_size, options.skip_existing},
                                                                     config,
                                                                     limits.retries,
                                                                     limits.connections});
    return build_jobs(std::move(manifest), type, run);
}

int finish(const PoolOutcome& outcome, std::size_t total) {
    for (const Interruption& i : interruptions) {
        if (outcome.interrupted_by != i.signal) continue;
        note("", std::string("interrupted by ") + i.name + "; files being fetched were left as .part files");
        return i.status;
    }
    if (outcome.failed > 0) {
        os::console::err(std::to_string(outcome.failed) + " of " + std::to_string(total) + " files failed");
        return exit_failure;
    }
    os::console::out("Finished the Download Process");
    return exit_ok;
}

// The run's own files completed, then its end. A failed manifest that can't be put in place is
// said, and the run still ends as it went, with status 1 at least.
int finish_with_results(RunResults& results, const PoolOutcome& outcome, std::size_t total) {
    bool recorded = results.complete();
    try {
        results.finish();
    } catch (const std::runtime_error& e) {
        note("error: ", e.what());
        recorded = false;
    }
    const int status = finish(outcome, total);
    return status == exit_ok && !recorded ? exit_failure : status;
}

}  // namespace

int main(const config::Config& loaded, int argc, char** argv) {
    const PasswordPlaces password_places = take_password_places();
    const CommandLine command = parse_command_line(argc, argv, password_places.elsewhere());
    if (command.action == Action::help) {
        os::console::out(help_text());
        return exit_ok;
    }
    if (command.action == Action::version) {
        os::console::out(version_text());
        return exit_ok;
    }
    const Options& options = command.options;
    const std::unique_ptr<net::RateLimit> limit = rate_limit(options.limit_rate, loaded.limit_rate);
    const config::Config config = limited(loaded, limit.get());
    const unsigned retries = count_option("retries", options.retries, config.retries);
    const unsigned connections = count_option("connections", options.connections, config.connections);
    const Shard shard = options.shard ? parse_shard(*options.shard) : Shard{};
    // Checked, not yet written: the last run's files stay as they are until this run starts.
    RunResults results(options.results, options.failed_manifest, options.manifest);
    log::open(options, {retries, connections});
    const std::string password =
        pick_password(options, password_places, [](const std::string& prompt) { return os::read_secret(prompt); });

    // A reader of our output that went away (`| head -1`) is no reason to stop the downloads or to
    // end with another status than the run's, nor is a file-size limit: a write just fails.
    os::ignore_write_signals();
    const std::vector<RowJob> jobs = [&] {
        // Until the pool watches for them, a signal ends the run at once: nothing is written yet.
        // From the end of the login on, however it ends, it is held back for the pool instead, so
        // that the results file, emptied at the start, always gets the rest of its lines; the pool
        // hands it back held, and a signal after the pool can stop nothing: the run ends as it went.
        const os::ExitOnInterrupt exit_on_interrupt(interrupted_line);
        const HoldInterruptsAfter hold;  // gone before exit_on_interrupt: no moment without either
        return prepare(config, options, password, RunLimits{retries, connections, shard}, results);
    }();
    const std::size_t processes = pool_size(options.processes);
    if (limit) limit->share_among(std::min(processes, jobs.size()), connections);  // the workers the pool starts
    const DownloadType& type = *find_download_type(options.download_type);  // checked with the command line
    if (type.prepare_workers && !jobs.empty()) type.prepare_workers(*jobs.front().run);
    if (!results.wanted()) return finish(run_pool(jobs, type.worker, processes), jobs.size());
    results.start(jobs);
    const PoolOutcome outcome =
        run_pool(jobs, type.worker, processes,
                 [&results](std::uint32_t row, const RowResult& result) { results.ended(row, result); });
    return finish_with_results(results, outcome, jobs.size());
}

int guarded(const std::function<int()>& body) {
    try {
        return log::run_ended(body());
    } catch (const UsageError& e) {
        os::console::err(usage_line());
        note("error: ", e.what());
        if (!e.hint().empty()) note("hint: ", e.hint());
        return exit_usage;
    } catch (const os::Interrupted& e) {
        return log::run_ended(interrupted(e.signal()));
    } catch (const std::exception& e) {
        note("error: ", e.what());
        return log::run_ended(exit_failure, e.what());
    }
}

}  // namespace brenvik::cli

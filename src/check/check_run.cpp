/*
 * Runs the check program end to end. run_check parses the command line and answers help or version
 * at once. Otherwise check refuses a bad failed-manifest path first, then reads the manifest and
 * feeds every results file, in order, to one RowLedger. It then prints the kept problems, a count
 * of the rest, and the summary. Last it writes the failed manifest and picks the exit status.
 * Usage errors and other exceptions are turned into messages on standard error and an exit status.
 */
#include "check/check_run.h"

#include "check/check_options.h"
#include "check/row_ledger.h"
#include "check/summary.h"
#include "cli/main.h"
#include "cli/manifest/manifest.h"
#include "cli/manifest/shard.h"
#include "cli/results/failed_manifest.h"
#include "cli/results/same_file.h"
#include "cli/usage_error.h"
#include "os/console.h"
#include "os/signals.h"

#include <algorithm>
#include <optional>

namespace brenvik::check {

namespace {

// Every message carries the program name before its kind.
void note(const std::string& kind, const std::string& message) {
    os::console::err("brenvik-cli-check: " + kind + message);
}

// Refused before anything is read: the failed manifest replaces its file at the end.
std::optional<cli::FailedManifest> failed_manifest(const CheckOptions& options) {
    if (!options.failed_manifest) return std::nullopt;
    const std::string& path = *options.failed_manifest;
    cli::refuse_the_manifest("--failed_manifest", path, options.manifest);
    for (const std::string& results : options.results) cli::refuse_one_file(results, path);
    // Built in place only after every check passed.
    return std::optional<cli::FailedManifest>(std::in_place, path);
}

int check(const CheckOptions& options) {
    std::optional<cli::FailedManifest> failed = failed_manifest(options);
    const cli::Manifest manifest = cli::read_manifest(options.manifest);
    const cli::DownloadType& type = *cli::find_download_type(options.download_type);  // checked with the command line
    RowLedger ledger(manifest, type);
    for (const std::string& results : options.results) ledger.read(results);

    for (const std::string& problem : ledger.problems()) note("error: ", problem);
    // The ledger counts every problem but keeps only some. With 120 counted and 100 kept, "and 20
    // more problems" follows.
    if (ledger.problem_count() > ledger.problems().size()) {
        note("error: ", "and " + std::to_string(ledger.problem_count() - ledger.problems().size()) +
                            " more problems in the results files");
    }
    const auto& statuses = ledger.statuses();
    os::console::out(summary_text(manifest, type, statuses, options.results.size(), ledger.problem_count()));
    if (failed) {
        std::vector<cli::RowStatus> left;
        left.reserve(statuses.size());
        // A row no results line mentioned is written as not started, so it is tried again.
        for (const auto& status : statuses) left.push_back(status.value_or(cli::RowStatus::not_started));
        failed->keep(manifest, cli::Shard{});
        failed->write(left);
    }
    const bool all_done = std::all_of(statuses.begin(), statuses.end(), is_done);
    // One problem line fails the check even when every row is done.
    return all_done && ledger.problem_count() == 0 ? cli::exit_ok : cli::exit_failure;
}

}  // namespace

int run_check(int argc, char** argv) {
    try {
        const CheckCommand command = parse_check_command_line(argc, argv);
        // Help is checked before version.
        if (command.action == CheckAction::help) {
            os::console::out(check_help_text());
            return cli::exit_ok;
        }
        if (command.action == CheckAction::version) {
            os::console::out(check_version_text());
            return cli::exit_ok;
        }
        // A reader that went away (`| head`) must not keep the failed manifest from being written.
        os::ignore_write_signals();
        return check(command.options);
    } catch (const cli::UsageError& e) {
        os::console::err(check_usage_line());
        note("error: ", e.what());
        return cli::exit_usage;
    } catch (const std::exception& e) {
        note("error: ", e.what());
        return cli::exit_failure;
    }
}

}  // namespace brenvik::check

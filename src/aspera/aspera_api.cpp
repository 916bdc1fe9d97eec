/*
 * Runs one file transfer. `download_using_aspera` obtains a transfer token through `api::Api` and
 * writes it into the shared user record, then calls `transfer`. `transfer` checks the token and
 * the host, builds the argument vector, picks the tool for the system name and runs it. Every
 * throw comes before any console line or any started tool.
 */
#include "aspera/aspera_api.h"

#include "api/api.h"
#include "net/rate_limit.h"
#include "os/console.h"

namespace brenvik::aspera {

TransferOutcome AsperaApi::download_using_aspera(const std::string& file_path, const std::string& output_directory,
                                                 const net::Recoverable& recoverable) {
    // Asked for before the system is checked, so a refused token fails the row ahead of any
    // refusal line.
    api::Api portal(user_, config_.endpoints, client_);
    // The returned value overwrites `aspera_token`, so a refused request leaves it absent and
    // `transfer` throws AsperaError.
    user_.aspera_token = portal.request_aspera_token(user_.brenvik_token, file_path, recoverable);
    return transfer(file_path, output_directory);
}

TransferOutcome AsperaApi::transfer(const std::string& file_path, const std::string& output_directory) {
    const std::string key_file = config::packaged_file(config_, "etc", key_file_name);
    if (!user_.aspera_token) {
        throw AsperaError("no transfer token for '" + file_path + "': the portal refused the transfer-token request");
    }
    if (config_.aspera_host.empty()) {
        throw AsperaError("no transfer host: set aspera/host in " +
                          config::config_file(config_.data_directory).string());
    }
    const net::RateLimit* limit = config_.http.rate_limit;
    // The worker's share of the rate limit is passed only when a limit is configured.
    const std::vector<std::string> arguments =
        transfer_arguments(output_directory, key_file, *user_.aspera_token, config_.aspera_host + ":" + file_path,
                           limit ? std::optional(limit->worker_share()) : std::nullopt);

    const ToolChoice choice = choose_tool(config_, os_name_);
    // An empty tool means the system is not supported: the refusal is printed and a failed outcome
    // is returned, with nothing thrown.
    if (choice.tool.empty()) {
        os::console::out(choice.refusal);
        return {false, "the transfer tool does not run on " + os_name_};
    }
    // `failed_runs` decides whether a failed run's output is shown.
    return run_transfer_tool(choice.tool, arguments, failed_runs);
}

}  // namespace brenvik::aspera

#pragma once

#include "api/user.h"
#include "aspera/transfer_tool.h"
#include "config/config.h"
#include "net/http.h"

#include <stdexcept>
#include <string>
#include <utility>

namespace brenvik::aspera {

// A transfer that can't even be attempted: no transfer token for the file, no transfer host in
// the configuration. The message names the file or the configuration key.
class AsperaError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Fetches files with the transfer tool carried in the data directory, one transfer token per file.
class AsperaApi {
public:
    AsperaApi(api::User& record, const config::Config& config, net::Client& client, std::string os_name = system_name())
        : user_(record), config_(config), client_(client), os_name_(std::move(os_name)) {}

    // Asks the portal for a transfer token for `file_path` (stored in the user record's
    // aspera_token, absent if refused), then transfer(). Throws api::ApiError / net::HttpError from
    // the token request (no access token, no connection, a 200 reply without "token"), and as
    // transfer(). Refusals of the token request that the caller will try to cure (`recoverable`,
    // see net::Recoverable) are thrown as api::ApiError with that remedy.
    TransferOutcome download_using_aspera(const std::string& file_path, const std::string& output_directory,
                                          const net::Recoverable& recoverable = {});

    // The transfer with the token already in the user record's aspera_token: the tool fetches
    // <aspera host>:<file_path> into `output_directory`. On an operating system other than Linux
    // and Darwin it prints the refusal line and starts nothing; a tool that fails prints its three
    // messages (see run_transfer_tool). Either way the outcome says so. Throws AsperaError, before
    // any refusal line and before the tool starts, when the token is absent or aspera/host is
    // not configured.
    TransferOutcome transfer(const std::string& file_path, const std::string& output_directory);

    // Whether a failed tool run shows its output (held back when the run will be tried again).
    FailureOutput failed_runs = FailureOutput::shown;

private:
    api::User& user_;
    const config::Config& config_;
    net::Client& client_;
    std::string os_name_;
};

}  // namespace brenvik::aspera

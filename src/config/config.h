#pragma once

#include "net/http.h"

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace brenvik::config {

// The three service addresses, resolved once at start-up and read-only afterwards.
struct Endpoints {
    std::string BRENVIK_DATA_ENDPOINT;   // api/brenvik-data-endpoint
    std::string BRENVIK_TOKEN_ENDPOINT;  // api/auth-token-endpoint
    std::string DRS_OBJECT_ENDPOINT;     // api/drs-object-endpoint
};

struct Config {
    std::filesystem::path data_directory;
    Endpoints endpoints;
    std::string aspera_host;  // aspera/host; empty when the deployment has none
    // tls/ca-file (made absolute), http/connect-timeout, http/stall-timeout, http/low-speed-limit,
    // http/low-speed-time; the defaults are the client's own; http/proxy and http/no-proxy, each
    // in place of its environment variables when present
    net::Options http;
    unsigned retries = 0;  // http/retries: further attempts after a transient failure (--retries wins)
    net::Backoff backoff;  // http/retry-delay, http/retry-max-delay
    unsigned connections = 1;  // http/connections: ranged connections per large file (--connections wins)
    std::uint64_t segment_min_size = 64 * 1024 * 1024;  // http/segment-min-size: the least size fetched in ranges
    unsigned bulk_size = 0;  // drs/bulk-size: DRS objects per bulk request; 0: one request per object
};

// A configuration that can't be used. `what()` names the file and the key at fault.
class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The directory named by BRENVIK_DATA_DIR (made absolute) when that is set; otherwise the data
// directory of the running executable: `<exe dir>` if it holds config/config.yaml, otherwise
// `<exe dir>/../share/brenvik-cli`. Throws ConfigError, naming BRENVIK_DATA_DIR, if it is set but
// empty or not a readable directory; ConfigError if neither place of the executable holds it.
std::filesystem::path find_data_directory();

// `<data_directory>/config/config.yaml`: the file that marks a data directory and configures it.
std::filesystem::path config_file(const std::filesystem::path& data_directory);

// Reads `<data_directory>/config/config.yaml`. Throws ConfigError for a missing or unreadable
// file, invalid YAML, a missing or non-text `api` key, or an optional key of the wrong kind.
Config load(const std::filesystem::path& data_directory);

// The same from the file's text; `file` only names it in messages.
Config parse_config(std::string_view text, const std::filesystem::path& data_directory,
                    const std::filesystem::path& file);

// Path of a packaged file, e.g. packaged_file(cfg, "etc", "asperaweb_id_dsa.openssh").
std::string packaged_file(const Config& config, std::string_view subdirectory, std::string_view name);

}  // namespace brenvik::config

#pragma once

#include "net/http.h"

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brenvik::config {

// drs/profile: how the DRS service writes its replies.
enum class DrsProfile {
    portal,  // the portal's own: every record member present, access by access_id only
    ga4gh,   // any standard DRS server: optional members, inline access URLs
};

// The three service addresses, resolved once at start-up and read-only afterwards, and the
// dialect the DRS one speaks.
struct Endpoints {
    std::string BRENVIK_DATA_ENDPOINT;   // api/brenvik-data-endpoint
    std::string BRENVIK_TOKEN_ENDPOINT;  // api/auth-token-endpoint
    std::string DRS_OBJECT_ENDPOINT;     // api/drs-object-endpoint
    // drs/profile
    DrsProfile drs_profile = DrsProfile::portal;
    // http/retry-max-delay, as the DRS client caps its waits for a file being prepared (ga4gh)
    double drs_max_wait_seconds = net::Backoff{}.max_seconds;
    // drs/prefixes (ga4gh): a compact identifier's prefix, in lower case, and the URL of its
    // records with "{id}" where the accession goes
    std::vector<std::pair<std::string, std::string>> drs_prefixes;
    // The origin of DRS_OBJECT_ENDPOINT and those of drs/token-origins, as net::origin_of writes
    // them: the only DRS servers the access token is sent to (ga4gh)
    std::vector<std::string> token_origins;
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
    long limit_rate = 0;     // http/limit-rate: bytes a second for the whole run (--limit_rate wins); 0: none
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

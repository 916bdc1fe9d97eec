#pragma once

#include <string>

namespace brenvik::portal {

class Portal;

// What a client data directory's config/config.yaml says about the portal.
struct ClientConfig {
    std::string ca_file;                    // tls/ca-file as written; empty: the portal's ca.pem (absolute)
    long connect_timeout = 5;               // http/connect-timeout; 0: key left out
    long stall_timeout = 3;                 // http/stall-timeout; 0: key left out
    std::string aspera_host = "127.0.0.1";  // aspera/host; empty: key left out
    std::string extra;                      // appended as it is (more YAML)
    long low_speed_limit = -1;              // http/low-speed-limit; below 0: key left out
    long low_speed_time = 0;                // http/low-speed-time; 0: key left out
    std::string http_extra;                 // more lines of the http section ("  retries: 2\n")
};

// The config.yaml text for a client of `portal`: the three api endpoints, aspera/host, tls/ca-file
// and the http timeouts and low-speed rule. Values are written as double-quoted YAML strings.
std::string client_config_yaml(const Portal& portal, const ClientConfig& config = {});

}  // namespace brenvik::portal

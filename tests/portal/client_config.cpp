/*
 * Renders the YAML text that a client reads: the portal's three api endpoints, an optional aspera
 * host and the CA file. Then comes an http section, written only when a timeout, the low-speed
 * rule or http_extra gives it a line. Last comes any extra YAML, appended as given.
 */
#include "portal/client_config.h"

#include "portal/portal.h"

#include <nlohmann/json.hpp>

namespace brenvik::portal {

namespace {

// A JSON string is a valid double-quoted YAML scalar.
std::string quoted(const std::string& text) { return nlohmann::json(text).dump(); }

}  // namespace

std::string client_config_yaml(const Portal& portal, const ClientConfig& config) {
    std::string text = "api:\n";
    text += "  brenvik-data-endpoint: " + quoted(portal.data_endpoint()) + "\n";
    text += "  auth-token-endpoint: " + quoted(portal.token_endpoint()) + "\n";
    text += "  drs-object-endpoint: " + quoted(portal.drs_endpoint()) + "\n";
    if (!config.aspera_host.empty()) text += "aspera:\n  host: " + quoted(config.aspera_host) + "\n";
    // An empty ca_file falls back to the absolute path of the portal's own ca.pem.
    text += "tls:\n  ca-file: " + quoted(config.ca_file.empty() ? portal.ca_file().string() : config.ca_file) + "\n";
    std::string http;
    if (config.connect_timeout > 0) http += "  connect-timeout: " + std::to_string(config.connect_timeout) + "\n";
    if (config.stall_timeout > 0) http += "  stall-timeout: " + std::to_string(config.stall_timeout) + "\n";
    // Unlike the other keys, a limit of 0 is written here; only a negative value leaves it out.
    if (config.low_speed_limit >= 0) http += "  low-speed-limit: " + std::to_string(config.low_speed_limit) + "\n";
    if (config.low_speed_time > 0) http += "  low-speed-time: " + std::to_string(config.low_speed_time) + "\n";
    http += config.http_extra;
    // http_extra lines must carry their own two-space indent to stay inside this section.
    if (!http.empty()) text += "http:\n" + http;
    text += config.extra;
    return text;
}

}  // namespace brenvik::portal

#include "config/config.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <yaml-cpp/yaml.h>

namespace brenvik::config {

namespace fs = std::filesystem;

namespace {

class Reader {
public:
    Reader(const fs::path& file, YAML::Node root) : file_(file.string()), root_(std::move(root)) {}

    std::string required_text(const char* section, const char* key) const {
        auto value = optional_text(section, key);
        if (!value || value->empty()) fail(section, key, "is missing");
        return *value;
    }

    std::optional<std::string> optional_text(const char* section, const char* key) const {
        const YAML::Node node = lookup(section, key);
        if (!node) return std::nullopt;
        if (!node.IsScalar()) fail(section, key, "must be text");
        return node.as<std::string>();
    }

    std::optional<long> optional_seconds(const char* section, const char* key) const {
        return optional_whole(section, key, 1, "must be a whole number of seconds above 0");
    }

    // A whole number from `least` on; `problem` says what fits.
    std::optional<long> optional_whole(const char* section, const char* key, long least, const char* problem) const {
        const YAML::Node node = lookup(section, key);
        if (!node) return std::nullopt;
        try {
            const long value = node.as<long>();
            if (value >= least) return value;
        } catch (const YAML::Exception&) {}
        fail(section, key, problem);
    }

    // A number, decimals allowed, from `least` to `most`.
    std::optional<double> optional_number(const char* section, const char* key, double least, double most,
                                          const char* problem) const {
        const YAML::Node node = lookup(section, key);
        if (!node) return std::nullopt;
        try {
            const double value = node.as<double>();
            if (value >= least && value <= most) return value;  // false for NaN too
        } catch (const YAML::Exception&) {}
        fail(section, key, problem);
    }

private:
    YAML::Node lookup(const char* section, const char* key) const {
        if (!root_.IsMap()) throw ConfigError(file_ + ": the top level must be a mapping with the key 'api'");
        const YAML::Node parent = root_[section];
        if (!parent || parent.IsNull()) return YAML::Node(YAML::NodeType::Undefined);
        if (!parent.IsMap()) throw ConfigError(file_ + ": key '" + section + "' must be a mapping");
        const YAML::Node node = parent[key];
        if (!node || node.IsNull()) return YAML::Node(YAML::NodeType::Undefined);
        return node;
    }

    [[noreturn]] void fail(const char* section, const char* key, const char* problem) const {
        throw ConfigError(file_ + ": key '" + section + "/" + key + "' " + problem);
    }

    std::string file_;
    YAML::Node root_;
};

YAML::Node parse(std::string_view text, const fs::path& file) {
    try {
        return YAML::Load(std::string(text));
    } catch (const YAML::Exception& e) {
        throw ConfigError(file.string() + ": not valid YAML: " + e.what());
    }
}

std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    if (in) text << in.rdbuf();
    if (!in || in.bad()) {
        throw ConfigError(file.string() + ": cannot read the configuration file: " + std::strerror(errno));
    }
    return text.str();
}

}  // namespace

fs::path config_file(const fs::path& data_directory) { return data_directory / "config" / "config.yaml"; }

Config load(const fs::path& data_directory) {
    const fs::path file = config_file(data_directory);
    return parse_config(read_file(file), data_directory, file);
}

Config parse_config(std::string_view text, const fs::path& data_directory, const fs::path& file) {
    const Reader reader(file, parse(text, file));

    Config config;
    config.data_directory = data_directory;
    config.endpoints.BRENVIK_DATA_ENDPOINT = reader.required_text("api", "brenvik-data-endpoint");
    config.endpoints.BRENVIK_TOKEN_ENDPOINT = reader.required_text("api", "auth-token-endpoint");
    config.endpoints.DRS_OBJECT_ENDPOINT = reader.required_text("api", "drs-object-endpoint");
    config.aspera_host = reader.optional_text("aspera", "host").value_or("");
    if (auto ca = reader.optional_text("tls", "ca-file"); ca && !ca->empty()) {
        config.http.ca_file = (data_directory / *ca).lexically_normal().string();
    }
    config.http.connect_timeout =
        reader.optional_seconds("http", "connect-timeout").value_or(config.http.connect_timeout);
    config.http.stall_timeout = reader.optional_seconds("http", "stall-timeout").value_or(config.http.stall_timeout);
    config.http.low_speed_limit =
        reader.optional_whole("http", "low-speed-limit", 0, "must be a whole number of bytes a second, 0 or more")
            .value_or(config.http.low_speed_limit);
    config.http.low_speed_time = reader.optional_seconds("http", "low-speed-time").value_or(config.http.low_speed_time);
    const long retries =
        reader.optional_whole("http", "retries", 0, "must be a whole number from 0 to 100").value_or(0);
    if (retries > 100) throw ConfigError(file.string() + ": key 'http/retries' must be a whole number from 0 to 100");
    config.retries = static_cast<unsigned>(retries);
    config.backoff.base_seconds =
        reader.optional_number("http", "retry-delay", 0, 3600, "must be a number of seconds from 0 to 3600")
            .value_or(config.backoff.base_seconds);
    config.backoff.max_seconds =
        reader.optional_number("http", "retry-max-delay", 0, 86400, "must be a number of seconds from 0 to 86400")
            .value_or(config.backoff.max_seconds);
    const long connections =
        reader.optional_whole("http", "connections", 1, "must be a whole number from 1 to 16").value_or(1);
    if (connections > 16) throw ConfigError(file.string() + ": key 'http/connections' must be a whole number from 1 to 16");
    config.connections = static_cast<unsigned>(connections);
    config.segment_min_size = static_cast<std::uint64_t>(
        reader.optional_whole("http", "segment-min-size", 1, "must be a whole number of bytes above 0")
            .value_or(static_cast<long>(config.segment_min_size)));
    return config;
}

std::string packaged_file(const Config& config, std::string_view subdirectory, std::string_view name) {
    return (config.data_directory / subdirectory / name).string();
}

}  // namespace brenvik::config

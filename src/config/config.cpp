/*
 * Turns config/config.yaml in a data directory into a Config. read_file loads the text, parse
 * turns it into a YAML tree, and parse_config reads each key through a Reader, which turns every
 * missing or wrong value into a ConfigError naming the file and "section/key". Keys are only two
 * levels deep, and an absent or null section or key leaves the Config's default in place. Required
 * api/ keys are read first, then the optional ones grouped by section. The DRS wait cap is copied
 * from the retry settings only after those have been read.
 */
#include "config/config.h"

#include "config/drs_servers.h"
#include "config/number.h"
#include "net/origin.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <yaml-cpp/yaml.h>

namespace brenvik::config {

namespace fs = std::filesystem;

namespace {

// Looks up section/key pairs in the parsed root and reports every problem by throwing. A method
// that returns has found a value of the right kind, or nothing when the key is absent or null.
class Reader {
public:
    Reader(const fs::path& file, YAML::Node root) : file_(file.string()), root_(std::move(root)) {}

    std::string required_text(const char* section, const char* key) const {
        auto value = optional_text(section, key);
        // An empty text counts as missing, so `drs-object-endpoint: ""` fails like an absent key.
        // fail never returns, so *value is read only when it is set.
        if (!value || value->empty()) fail(section, key, "is missing");
        return *value;
    }

    std::optional<std::string> optional_text(const char* section, const char* key) const {
        const YAML::Node node = lookup(section, key);
        if (!node) return std::nullopt;
        // A list or mapping is refused here. Any scalar, a number included, is taken as its text.
        if (!node.IsScalar()) fail(section, key, "must be text");
        return node.as<std::string>();
    }

    // One of the words of `choices`; absent when the key is.
    template <typename E, std::size_t N>
    std::optional<E> optional_choice(const char* section, const char* key, const Choice<E> (&choices)[N]) const {
        const std::optional<std::string> word = optional_text(section, key);
        if (!word) return std::nullopt;
        // Only a word that read_choice finds in `choices` passes. Any other word gets a message
        // listing the allowed words, such as "must be portal or ga4gh".
        if (std::optional<E> value = read_choice(*word, choices)) return value;
        fail(section, key, "must be " + choice_words(choices));
    }

    // A number of `kind`, as YAML reads a scalar of type T.
    template <typename T>
    std::optional<T> optional_number(const char* section, const char* key, const Bounded<T>& kind) const {
        const YAML::Node node = lookup(section, key);
        if (!node) return std::nullopt;
        // A scalar that as<T> can't convert throws inside it: 1.5 or "fast" for a whole number, or
        // a value too large for T. That case and a value outside the kind's bounds both end at the
        // same message.
        try {
            const T value = node.as<T>();
            if (kind.admits(value)) return value;
        } catch (const YAML::Exception&) {}
        fail(section, key, "must be " + kind.words());
    }

    // Refuses the key for `problem`, if there is one.
    void refuse_if(const char* section, const char* key, const std::optional<std::string>& problem) const {
        if (problem) fail(section, key, *problem);
    }

    // A rate as read_rate takes it: text ("20M") or a plain number.
    std::optional<long> optional_rate(const char* section, const char* key) const {
        const YAML::Node node = lookup(section, key);
        if (!node) return std::nullopt;
        if (node.IsScalar()) {
            // Only a scalar reaches read_rate, so a list or mapping is refused with the same
            // message as an unreadable rate.
            if (const auto rate = read_rate(node.Scalar())) return rate;
        }
        fail(section, key, std::string("must be ") + rate_words);
    }

    // A list of texts; empty when the key is absent.
    std::vector<std::string> optional_texts(const char* section, const char* key) const {
        const YAML::Node node = lookup(section, key);
        std::vector<std::string> texts;
        if (!node) return texts;
        // A single text where a list belongs is refused, and so is any element that isn't a
        // scalar.
        if (!node.IsSequence()) fail(section, key, "must be a list of texts");
        for (const YAML::Node& element : node) {
            if (!element.IsScalar()) fail(section, key, "must be a list of texts");
            texts.push_back(element.as<std::string>());
        }
        return texts;
    }

    // A mapping of texts to texts, in the file's order; empty when the key is absent.
    std::vector<std::pair<std::string, std::string>> optional_text_map(const char* section, const char* key) const {
        const YAML::Node node = lookup(section, key);
        std::vector<std::pair<std::string, std::string>> entries;
        if (!node) return entries;
        // Entries keep the file's order and are not checked for duplicates here; the caller does
        // that.
        if (!node.IsMap()) fail(section, key, "must be a mapping of texts to texts");
        for (const auto& entry : node) {
            if (!entry.first.IsScalar() || !entry.second.IsScalar()) {
                fail(section, key, "must be a mapping of texts to texts");
            }
            entries.emplace_back(entry.first.as<std::string>(), entry.second.as<std::string>());
        }
        return entries;
    }

    [[noreturn]] void fail(const char* section, const char* key, const std::string& problem) const {
        throw ConfigError(file_ + ": key '" + section + "/" + key + "' " + problem);
    }

private:
    YAML::Node lookup(const char* section, const char* key) const {
        // Checked on every lookup, so a file whose top level is a list, plain text or empty fails
        // on the first key read, which is api/brenvik-data-endpoint.
        if (!root_.IsMap()) throw ConfigError(file_ + ": the top level must be a mapping with the key 'api'");
        const YAML::Node parent = root_[section];
        // A missing section and one written with no value, such as "drs:", both read as absent.
        if (!parent || parent.IsNull()) return YAML::Node(YAML::NodeType::Undefined);
        if (!parent.IsMap()) throw ConfigError(file_ + ": key '" + section + "' must be a mapping");
        const YAML::Node node = parent[key];
        if (!node || node.IsNull()) return YAML::Node(YAML::NodeType::Undefined);
        return node;
    }

    // The file name serves only the messages; root_ holds the whole parsed document.
    std::string file_;
    YAML::Node root_;
};

// Bounds for the numeric keys: whole seconds and bytes start at 1, a byte rate may be 0, and the
// two retry delays are decimal seconds capped at 3600 and 86400.
constexpr Whole seconds{.least = 1, .unit = "of seconds"};
constexpr Whole bytes_a_second{.least = 0, .unit = "of bytes a second"};
constexpr Whole bytes{.least = 1, .unit = "of bytes"};
constexpr Decimal retry_delay{.least = 0, .most = 3600, .unit = "of seconds"};
constexpr Decimal retry_max_delay{.least = 0, .most = 86400, .unit = "of seconds"};

// The http/ keys that are numbers; an absent one keeps its default.
void read_http_numbers(const Reader& reader, Config& config) {
    net::Options& http = config.http;
    // Each value_or falls back to the field's current value, which is the default from Config or
    // net::Options.
    http.connect_timeout = reader.optional_number("http", "connect-timeout", seconds).value_or(http.connect_timeout);
    http.stall_timeout = reader.optional_number("http", "stall-timeout", seconds).value_or(http.stall_timeout);
    http.low_speed_limit =
        reader.optional_number("http", "low-speed-limit", bytes_a_second).value_or(http.low_speed_limit);
    http.low_speed_time = reader.optional_number("http", "low-speed-time", seconds).value_or(http.low_speed_time);
    config.retries =
        static_cast<unsigned>(reader.optional_number("http", "retries", retry_count).value_or(config.retries));
    config.backoff.base_seconds =
        reader.optional_number("http", "retry-delay", retry_delay).value_or(config.backoff.base_seconds);
    config.backoff.max_seconds =
        reader.optional_number("http", "retry-max-delay", retry_max_delay).value_or(config.backoff.max_seconds);
    config.connections = static_cast<unsigned>(
        reader.optional_number("http", "connections", connection_count).value_or(config.connections));
    // This key is read as a plain number, so a suffix such as 64M is refused here, though
    // http/limit-rate accepts one.
    config.segment_min_size = static_cast<std::uint64_t>(
        reader.optional_number("http", "segment-min-size", bytes).value_or(static_cast<long>(config.segment_min_size)));
}

// drs/prefixes and drs/token-origins: which DRS servers an identifier may name, and which of them
// may see the access token.
void read_drs_servers(const Reader& reader, Endpoints& endpoints) {
    for (auto& [prefix, url] : reader.optional_text_map("drs", "prefixes")) {
        // prefix_problem returns empty text for an acceptable pair; otherwise its text is the
        // reason for refusing it.
        if (const std::string problem = prefix_problem(prefix, url); !problem.empty()) {
            reader.fail("drs", "prefixes", problem);
        }
        for (const auto& known : endpoints.drs_prefixes) {
            // Prefixes are compared in lower case, so "a" followed by "A" is refused as given
            // twice. The stored prefix is lower case as well.
            if (known.first == lower_case(prefix)) reader.fail("drs", "prefixes", "gives prefix '" + prefix + "' twice");
        }
        endpoints.drs_prefixes.emplace_back(lower_case(prefix), std::move(url));
    }
    // The DRS endpoint's own origin goes first, when origin_of can read one, so the configured
    // server is among the token's origins without being listed.
    if (auto own = net::origin_of(endpoints.DRS_OBJECT_ENDPOINT)) endpoints.token_origins.push_back(std::move(*own));
    for (const std::string& listed : reader.optional_texts("drs", "token-origins")) {
        std::optional<std::string> origin = origin_text(listed);
        if (!origin) {
            reader.fail("drs", "token-origins", "holds '" + shown(net::redact(listed)) + "', not an origin https://host[:port]");
        }
        endpoints.token_origins.push_back(std::move(*origin));
    }
}

constexpr Choice<DrsProfile> drs_profiles[] = {{"portal", DrsProfile::portal}, {"ga4gh", DrsProfile::ga4gh}};

// http/proxy and http/no-proxy, checked here so that a bad one is the file's error; the
// environment's variables for those absent. The URL is never shown: it may hold a password.
void read_proxy_keys(const Reader& reader, Config& config) {
    const net::ProxyKeys keys{reader.optional_text("http", "proxy"), reader.optional_text("http", "no-proxy")};
    // An empty proxy text skips the URL check and is passed on as it is to resolve_proxy.
    if (keys.proxy && !keys.proxy->empty()) reader.refuse_if("http", "proxy", net::proxy_url_problem(*keys.proxy));
    if (keys.no_proxy) reader.refuse_if("http", "no-proxy", net::no_proxy_problem(*keys.no_proxy));
    // A key that is absent leaves its choice to the environment variables, which resolve_proxy
    // reads through std::getenv.
    config.http.proxy = net::resolve_proxy(keys, [](const char* name) { return std::getenv(name); });
}

// The drs/ keys.
void read_drs_keys(const Reader& reader, Config& config) {
    config.endpoints.drs_profile =
        reader.optional_choice("drs", "profile", drs_profiles).value_or(config.endpoints.drs_profile);
    config.bulk_size = static_cast<unsigned>(
        reader.optional_number("drs", "bulk-size", config::bulk_size).value_or(config.bulk_size));
    read_drs_servers(reader, config.endpoints);
}

YAML::Node parse(std::string_view text, const fs::path& file) {
    try {
        // A syntax error becomes a ConfigError that carries the parser's own text after "not valid
        // YAML".
        return YAML::Load(std::string(text));
    } catch (const YAML::Exception& e) {
        throw ConfigError(file.string() + ": not valid YAML: " + e.what());
    }
}

std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    // Copies the whole file through its buffer. A file that can't be opened leaves `in` failed,
    // and the message carries strerror(errno) from that attempt.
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

// `file` names the source only in messages; nothing is read from it here. data_directory becomes
// the base for tls/ca-file and for packaged_file.
Config parse_config(std::string_view text, const fs::path& data_directory, const fs::path& file) {
    const Reader reader(file, parse(text, file));

    Config config;
    config.data_directory = data_directory;
    // The three api/ keys come first, so a file missing several of them reports
    // brenvik-data-endpoint before the others.
    config.endpoints.BRENVIK_DATA_ENDPOINT = reader.required_text("api", "brenvik-data-endpoint");
    config.endpoints.BRENVIK_TOKEN_ENDPOINT = reader.required_text("api", "auth-token-endpoint");
    config.endpoints.DRS_OBJECT_ENDPOINT = reader.required_text("api", "drs-object-endpoint");
    config.aspera_host = reader.optional_text("aspera", "host").value_or("");
    if (auto ca = reader.optional_text("tls", "ca-file"); ca && !ca->empty()) {
        // A relative path resolves under the data directory. std::filesystem's / keeps an absolute
        // right side as it is, and lexically_normal removes "." and ".." steps without touching
        // the disk.
        config.http.ca_file = (data_directory / *ca).lexically_normal().string();
    }
    read_http_numbers(reader, config);
    read_proxy_keys(reader, config);
    config.limit_rate = reader.optional_rate("http", "limit-rate").value_or(0);
    read_drs_keys(reader, config);
    // This must follow read_http_numbers, which sets backoff.max_seconds from
    // http/retry-max-delay; copied earlier, the DRS cap would keep the default.
    config.endpoints.drs_max_wait_seconds = config.backoff.max_seconds;
    return config;
}

std::string packaged_file(const Config& config, std::string_view subdirectory, std::string_view name) {
    return (config.data_directory / subdirectory / name).string();
}

}  // namespace brenvik::config

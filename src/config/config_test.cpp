/*
 * Checks config loading end to end: each test writes a config.yaml into a scratch data directory
 * and calls load, so file reading, YAML parsing and key checks all run together. valid_api holds
 * the three required endpoints, and most cases add one section after it, so a single key is under
 * test. load_error returns the ConfigError text or "no error". The refusal test runs a long table
 * of bad files through it and checks that each message names config.yaml and the expected key or
 * reason.
 */
#include "config/config.h"
#include "config/number.h"

#include "util/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace brenvik::config {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The smallest file load accepts: only api/ is required, and every other section may be absent.
constexpr const char* valid_api = R"(api:
  brenvik-data-endpoint: https://data.test/api
  auth-token-endpoint: https://auth.test/token
  drs-object-endpoint: https://drs.test/objects/
)";

class ConfigTest : public ::testing::Test {
protected:
    // The scratch directory starts empty, so config/ is created before any test writes the file.
    void SetUp() override { fs::create_directories(dir_ / "config"); }

    void write(const std::string& text) { util::testing::write_file(dir_ / "config" / "config.yaml", text); }

    std::string load_error(const std::string& text) {
        write(text);
        try {
            load(dir_);
        } catch (const ConfigError& e) {
            return e.what();
        }
        // A sentinel that matches none of the expected messages, so a file that loads fails the
        // substring check instead of passing silently.
        return "no error";
    }

    util::testing::ScratchDirectory scratch_{"config"};
    const fs::path dir_ = scratch_.path();
};

TEST_F(ConfigTest, ReadsEndpointsVerbatimAndDefaults) {
    write(valid_api);
    const Config c = load(dir_);
    EXPECT_EQ(c.endpoints.BRENVIK_DATA_ENDPOINT, "https://data.test/api");
    EXPECT_EQ(c.endpoints.BRENVIK_TOKEN_ENDPOINT, "https://auth.test/token");
    // A trailing slash is kept: URLs are joined as plain text.
    EXPECT_EQ(c.endpoints.DRS_OBJECT_ENDPOINT, "https://drs.test/objects/");
    EXPECT_EQ(c.aspera_host, "");
    EXPECT_EQ(c.http.ca_file, "");
    // Absent keys keep the client's defaults: 30 seconds to connect, 120 seconds stalled, and a
    // low-speed rule of 1024 bytes a second over 120 seconds.
    EXPECT_EQ(c.http.connect_timeout, 30);
    EXPECT_EQ(c.http.stall_timeout, 120);
    EXPECT_EQ(c.http.low_speed_limit, 1024);
    EXPECT_EQ(c.http.low_speed_time, 120);
    // packaged_file only joins paths; the named file need not exist.
    EXPECT_EQ(packaged_file(c, "etc", "key"), (dir_ / "etc" / "key").string());
}

TEST_F(ConfigTest, ReadsOptionalKeys) {
    write(std::string(valid_api) +
          "aspera:\n  host: fasp.test\ntls:\n  ca-file: certs/ca.pem\nhttp:\n  connect-timeout: 5\n  stall-timeout: 7\n"
          "  low-speed-limit: 0\n  low-speed-time: 9\nother: ignored\n");
    const Config c = load(dir_);
    EXPECT_EQ(c.aspera_host, "fasp.test");
    // The ca-file given is relative, so it lands under the data directory.
    EXPECT_EQ(c.http.ca_file, (dir_ / "certs" / "ca.pem").string());
    EXPECT_EQ(c.http.connect_timeout, 5);
    EXPECT_EQ(c.http.stall_timeout, 7);
    EXPECT_EQ(c.http.low_speed_limit, 0);  // 0: the low-speed rule is off
    EXPECT_EQ(c.http.low_speed_time, 9);
    EXPECT_EQ(c.retries, 0u);      // no retries unless asked for
    EXPECT_EQ(c.connections, 1u);  // one connection a file unless asked for
    EXPECT_EQ(c.segment_min_size, 64u << 20);
    EXPECT_EQ(c.bulk_size, 0u);  // one request per object unless asked for
    EXPECT_EQ(c.endpoints.drs_profile, DrsProfile::portal);
}

TEST_F(ConfigTest, ReadsTheDrsProfile) {
    // Only these exact words are accepted; case variants are refused in the refusal table.
    for (const auto& [word, profile] :
         {std::pair{"portal", DrsProfile::portal}, std::pair{"ga4gh", DrsProfile::ga4gh}}) {
        write(std::string(valid_api) + "drs:\n  profile: " + word + "\n");
        EXPECT_EQ(load(dir_).endpoints.drs_profile, profile) << word;
    }
}

TEST_F(ConfigTest, ReadsTheDrsServers) {
    write(std::string(valid_api) + "drs:\n  prefixes:\n    Demo.1: \"https://demo.test/o/{id}\"\n"
                                   "  token-origins: [\"https://Other.test:8443/\", \"https://third.test\"]\n");
    const Endpoints e = load(dir_).endpoints;
    // The prefix "Demo.1" is stored as "demo.1", while the URL keeps its case and its {id}.
    EXPECT_EQ(e.drs_prefixes, (std::vector<std::pair<std::string, std::string>>{{"demo.1", "https://demo.test/o/{id}"}}));
    // The configured endpoint's own origin first.
    EXPECT_EQ(e.token_origins,
              (std::vector<std::string>{"https://drs.test:443", "https://other.test:8443", "https://third.test:443"}));
}

TEST_F(ConfigTest, ReadsTheBulkSize) {
    for (const char* size : {"0", "1", "200", "1000"}) {
        write(std::string(valid_api) + "drs:\n  bulk-size: " + size + "\n");
        // 0 is accepted and means one request per object; 1000 is the top of the range, as 1001 is
        // refused further down.
        EXPECT_EQ(load(dir_).bulk_size, std::stoul(size));
    }
}

TEST_F(ConfigTest, ReadsTheSegmentKeys) {
    write(std::string(valid_api) + "http:\n  connections: 16\n  segment-min-size: 1048576\n");
    const Config c = load(dir_);
    EXPECT_EQ(c.connections, 16u);
    // 1048576 is 1 << 20, given in plain bytes because this key refuses a suffix.
    EXPECT_EQ(c.segment_min_size, 1u << 20);
}

TEST_F(ConfigTest, ReadsTheRetryKeys) {
    write(std::string(valid_api) + "http:\n  retries: 7\n  retry-delay: 0.25\n  retry-max-delay: 30\n");
    const Config c = load(dir_);
    EXPECT_EQ(c.retries, 7u);
    // 0.25 shows that fractions are kept, so the comparison is done as doubles.
    EXPECT_DOUBLE_EQ(c.backoff.base_seconds, 0.25);
    EXPECT_DOUBLE_EQ(c.backoff.max_seconds, 30);
}

// Text as the option takes it, or a plain number; absent, no limit.
TEST_F(ConfigTest, ReadsTheRateLimit) {
    write(valid_api);
    EXPECT_EQ(load(dir_).limit_rate, 0);
    const std::pair<const char*, long> rates[] = {
        {"1", 1}, {"1048576", 1L << 20}, {"20M", 20L << 20}, {"512k", 512L << 10}, {"\"2G\"", 2L << 30}};
    for (const auto& [text, rate] : rates) {
        write(std::string(valid_api) + "http:\n  limit-rate: " + text + "\n");
        EXPECT_EQ(load(dir_).limit_rate, rate) << text;
    }
}

TEST_F(ConfigTest, AbsoluteCaFileIsKept) {
    // std::filesystem's / keeps an absolute right side, so the path isn't joined to the data
    // directory.
    write(std::string(valid_api) + "tls:\n  ca-file: /etc/ssl/ca.pem\n");
    EXPECT_EQ(load(dir_).http.ca_file, "/etc/ssl/ca.pem");
}

TEST_F(ConfigTest, RefusalsNameTheFileAndTheKey) {
    struct Case {
        std::string text;
        std::string expected;
    };
    // Each case is a whole file and a piece of the message it must produce. Files without a usable
    // api/ fail on the shape of the top level or of api, or on the first missing or non-text api
    // key.
    std::vector<Case> cases = {
        {"api:\n  brenvik-data-endpoint: https://d\n  auth-token-endpoint: https://a\n",
         "key 'api/drs-object-endpoint' is missing"},
        {"api:\n  auth-token-endpoint: https://a\n  drs-object-endpoint: https://o\n",
         "key 'api/brenvik-data-endpoint' is missing"},
        {"api:\n  brenvik-data-endpoint: https://d\n  drs-object-endpoint: https://o\n",
         "key 'api/auth-token-endpoint' is missing"},
        {"other: 1\n", "key 'api/brenvik-data-endpoint' is missing"},
        {"api:\n  brenvik-data-endpoint: https://d\n  auth-token-endpoint: https://a\n  drs-object-endpoint: \"\"\n",
         "key 'api/drs-object-endpoint' is missing"},
        {"api: text\n", "key 'api' must be a mapping"},
        {"api: [a, b]\n", "key 'api' must be a mapping"},
        {"- a list\n", "the top level must be a mapping"},
        {"just some text\n", "the top level must be a mapping"},
        {"\n", "the top level must be a mapping"},
        {"api:\n  brenvik-data-endpoint: https://d\n  auth-token-endpoint: https://a\n  drs-object-endpoint: [x]\n",
         "key 'api/drs-object-endpoint' must be text"},
        {"api: [unclosed\n", "not valid YAML"},
        {"api:\n  brenvik-data-endpoint: [1, 2]\n", "key 'api/brenvik-data-endpoint' must be text"},
    };
    // One key of http: after a valid api: each.
    const std::pair<const char*, const char*> http_keys[] = {
        {"stall-timeout: soon", "key 'http/stall-timeout' must be a whole number of seconds above 0"},
        {"connect-timeout: 0", "key 'http/connect-timeout' must be a whole number of seconds above 0"},
        {"low-speed-limit: -1", "key 'http/low-speed-limit' must be a whole number of bytes a second, 0 or more"},
        {"low-speed-limit: fast", "key 'http/low-speed-limit' must be a whole number of bytes a second, 0 or more"},
        {"low-speed-limit: 1.5", "key 'http/low-speed-limit' must be a whole number of bytes a second, 0 or more"},
        {"low-speed-limit: [1]", "key 'http/low-speed-limit' must be a whole number of bytes a second, 0 or more"},
        {"low-speed-time: 0", "key 'http/low-speed-time' must be a whole number of seconds above 0"},
        {"low-speed-time: -3", "key 'http/low-speed-time' must be a whole number of seconds above 0"},
        {"low-speed-time: 99999999999999999999", "key 'http/low-speed-time' must be a whole number of seconds above 0"},
        {"retries: -1", "key 'http/retries' must be a whole number from 0 to 100"},
        {"retries: 101", "key 'http/retries' must be a whole number from 0 to 100"},
        {"retries: 2.5", "key 'http/retries' must be a whole number from 0 to 100"},
        {"retries: many", "key 'http/retries' must be a whole number from 0 to 100"},
        {"connections: 0", "key 'http/connections' must be a whole number from 1 to 16"},
        {"connections: 17", "key 'http/connections' must be a whole number from 1 to 16"},
        {"connections: four", "key 'http/connections' must be a whole number from 1 to 16"},
        {"segment-min-size: 0", "key 'http/segment-min-size' must be a whole number of bytes above 0"},
        {"segment-min-size: 64M", "key 'http/segment-min-size' must be a whole number of bytes above 0"},
        {"retry-delay: -0.5", "key 'http/retry-delay' must be a number of seconds from 0 to 3600"},
        {"retry-delay: .nan", "key 'http/retry-delay' must be a number of seconds from 0 to 3600"},
        {"retry-delay: soon", "key 'http/retry-delay' must be a number of seconds from 0 to 3600"},
        {"retry-max-delay: 1e9", "key 'http/retry-max-delay' must be a number of seconds from 0 to 86400"},
    };
    // Each http key is tried alone after valid_api, so only that key can be at fault. The values
    // cover out-of-range numbers, wrong kinds, fractions and, for low-speed-time, a number too
    // large to read.
    for (const auto& [key, expected] : http_keys)
        cases.push_back({std::string(valid_api) + "http:\n  " + key + "\n", expected});
    // 0 is refused, though an absent key means no limit. 9223372036854775808 is 2^63, one past the
    // largest signed 64-bit value, and 8589934592G is 2^33 × 2^30 = 2^63 as well, so both
    // overflow. 1.5M and the T suffix are not accepted forms.
    for (const char* rate : {"0", "-1", "1.5M", "1T", "fast", "[1]", "{a: 1}", "9223372036854775808", "8589934592G"}) {
        cases.push_back({std::string(valid_api) + "http:\n  limit-rate: " + rate + "\n",
                         std::string("key 'http/limit-rate' must be ") + rate_words});
    }
    // bulk-size must be a whole number from 0 to 1000, so 1001, a fraction, a word and a list are
    // each refused.
    for (const char* size : {"-1", "1001", "2.5", "many", "[200]"}) {
        cases.push_back({std::string(valid_api) + "drs:\n  bulk-size: " + size + "\n",
                         "key 'drs/bulk-size' must be a whole number from 0 to 1000"});
    }
    // Profile words must match exactly, so a capitalised GA4GH and an unknown word are refused.
    for (const char* profile : {"GA4GH", "standard", "''"}) {
        cases.push_back({std::string(valid_api) + "drs:\n  profile: " + profile + "\n",
                         "key 'drs/profile' must be portal or ga4gh"});
    }
    // Prefix URLs must use https and hold {id} exactly once, in the path, with no space, control
    // character or user-info. A prefix with a refused character such as "/" fails, and a repeat
    // that differs only in case is caught.
    const std::pair<const char*, const char*> drs_servers[] = {
        {"prefixes: [a]", "key 'drs/prefixes' must be a mapping of texts to texts"},
        {"prefixes:\n    a: [x]", "key 'drs/prefixes' must be a mapping of texts to texts"},
        {"prefixes:\n    a/b: \"https://x/{id}\"", "has the prefix 'a/b': only letters, digits"},
        {"prefixes:\n    a: \"https://x/objects\"", "must hold {id} exactly once"},
        {"prefixes:\n    a: \"https://x/{id}/{id}\"", "must hold {id} exactly once"},
        {"prefixes:\n    a: \"http://x/{id}\"", "not https"},
        {"prefixes:\n    a: \"https://x/o {id}\"", "a URL holding a space or control character"},
        {"prefixes:\n    a: \"https://u:pw@x/{id}\"", "the URL https://***@x/{id} with user-info"},
        {"prefixes:\n    a: \"https://x{id}/objects\"", "which must hold {id} in its path"},
        {"prefixes:\n    a: \"https://{id}\"", "which must hold {id} in its path"},
        {"prefixes:\n    a: \"https://x/{id}\"\n    A: \"https://y/{id}\"", "gives prefix 'A' twice"},
        {"token-origins: https://x", "key 'drs/token-origins' must be a list of texts"},
        {"token-origins: [[x]]", "key 'drs/token-origins' must be a list of texts"},
    };
    for (const auto& [key, expected] : drs_servers)
        cases.push_back({std::string(valid_api) + "drs:\n  " + key + "\n", expected});
    // Shown without user-info or query, as every URL in a message.
    const std::pair<const char*, const char*> origins[] = {{"http://x", "http://x"},         {"https://", "https://"},
                                                           {"https://x/path", "https://x/path"}, {"https://u:p@x", "https://***@x"},
                                                           {"https://x?q", "https://x"},     {"x.org", "x.org"},
                                                           {"https://h:0", "https://h:0"},   {"https://h:", "https://h:"},
                                                           {"https://h:0443", "https://h:0443"},
                                                           {"https://ev%69l.example", "https://ev%69l.example"},
                                                           {"https://h:65536", "https://h:65536"}};
    // Each entry fails as an origin: plain http, no host, a path, user-info, a query, no scheme,
    // port 0, an empty port, a leading zero, a percent escape in the host, and a port above 65535.
    for (const auto& [origin, shown] : origins) {
        cases.push_back({std::string(valid_api) + "drs:\n  token-origins: [\"" + origin + "\"]\n",
                         "key 'drs/token-origins' holds '" + std::string(shown) + "', not an origin"});
    }
    // A section given as a plain value is refused by lookup before any of its keys is read.
    cases.push_back({std::string(valid_api) + "drs: 200\n", "key 'drs' must be a mapping"});
    for (const Case& c : cases) {
        const std::string error = load_error(c.text);
        // Every refusal names the file, whichever key failed.
        EXPECT_THAT(error, HasSubstr("config.yaml")) << c.text;
        EXPECT_THAT(error, HasSubstr(c.expected)) << c.text;
    }
}

TEST_F(ConfigTest, MissingFileIsRefused) {
    // Without the file, read_file fails before any parsing, and the message holds the full path
    // and "cannot read".
    fs::remove(dir_ / "config" / "config.yaml");
    try {
        load(dir_);
        FAIL() << "no error";
    } catch (const ConfigError& e) {
        EXPECT_THAT(e.what(), HasSubstr((dir_ / "config" / "config.yaml").string()));
        EXPECT_THAT(e.what(), HasSubstr("cannot read"));
    }
}

}  // namespace
}  // namespace brenvik::config

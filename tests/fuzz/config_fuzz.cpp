// Any bytes as the configuration file: a Config or a ConfigError, nothing else.
#include "config/config.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        (void)brenvik::config::parse_config(text, "/data", "/data/config/config.yaml");
    } catch (const brenvik::config::ConfigError&) {}
    return 0;
}

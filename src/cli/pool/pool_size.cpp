#include "cli/pool/pool_size.h"

#include "os/console.h"

#include <charconv>
#include <stdexcept>

namespace brenvik::cli {

std::size_t pool_size(const std::optional<std::string>& processes) {
    if (!processes) return 2;
    const std::string& text = *processes;
    long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 1 || value > 1024) {
        throw std::runtime_error("--processes: '" + os::console::cut(text) + "' is not a whole number from 1 to 1024");
    }
    return static_cast<std::size_t>(value);
}

}  // namespace brenvik::cli

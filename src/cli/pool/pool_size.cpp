/*
 * Turns the --processes text into a worker count: 2 when absent, otherwise a whole number within
 * process_count, else an error.
 */
#include "cli/pool/pool_size.h"

#include "os/console.h"

#include <stdexcept>

namespace brenvik::cli {

std::size_t pool_size(const std::optional<std::string>& processes) {
    if (!processes) return 2;
    if (const auto value = config::read_whole(*processes, process_count)) return static_cast<std::size_t>(*value);
    throw std::runtime_error("--processes: '" + os::console::cut(*processes) + "' is not " + process_count.words());
}

}  // namespace brenvik::cli

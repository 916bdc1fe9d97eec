#pragma once

#include "config/number.h"

#include <cstddef>
#include <optional>
#include <string>

namespace brenvik::cli {

// The counts that --processes may ask for.
inline constexpr config::Whole process_count{1, 1024};

// The number of worker processes that --processes asks for: a whole number within process_count, 2
// when the option is absent. The parser keeps the value as text; it is checked here, once the login and
// the manifest are done. Throws std::runtime_error naming the option and the value.
std::size_t pool_size(const std::optional<std::string>& processes);

}  // namespace brenvik::cli

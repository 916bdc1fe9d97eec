#pragma once

#include <cstddef>
#include <functional>

namespace brenvik::progress {

// Called by transfers as body bytes arrive. Cheap when nobody listens.
void bytes_received(std::size_t count);

// Who hears about received bytes: a worker process forwards them to the main process.
using Reporter = std::function<void(std::size_t)>;
void set_reporter(Reporter reporter);

}  // namespace brenvik::progress

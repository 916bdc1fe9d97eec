// Any bytes as a DRS object reply: a record or a DrsError, nothing else.
#include "drs/drs_object.h"

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto json = nlohmann::json::parse(data, data + size, nullptr, false);
    if (json.is_discarded()) return 0;
    try {
        const brenvik::drs::DrsObject object(json);
        (void)object.get_access_id_by_type("https");
    } catch (const brenvik::drs::DrsError&) {
    }
    return 0;
}

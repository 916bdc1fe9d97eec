// Any remote path: its directory part never climbs out of the output directory.
#include "util/row_directory.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path(reinterpret_cast<const char*>(data), size);
    try {
        const std::string part = brenvik::util::remote_directory_part(path);
        // No ".." component, no empty one but a leading "/", no "." but the whole text.
        std::size_t start = part.size() > 0 && part[0] == '/' ? 1 : 0;
        while (start < part.size()) {
            std::size_t end = part.find('/', start);
            if (end == std::string::npos) end = part.size();
            const std::string component = part.substr(start, end - start);
            if (component == ".." || component.empty() || (component == "." && part != ".")) std::abort();
            start = end + 1;
        }
    } catch (const brenvik::util::PathError&) {}
    return 0;
}

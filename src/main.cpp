#include "cli/main.h"
#include "config/config.h"
#include "os/fd.h"

int main(int argc, char** argv) {
    brenvik::os::ensure_standard_descriptors();
    return brenvik::cli::guarded([&] {
        const auto config = brenvik::config::load(brenvik::config::find_data_directory());
        return brenvik::cli::main(config, argc, argv);
    });
}

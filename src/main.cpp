#include "cli/main.h"
#include "cli/options.h"
#include "config/config.h"
#include "os/fd.h"

int main(int argc, char** argv) {
    // First of all: the process list shows argv, and the configuration load takes a while.
    brenvik::cli::ArgumentCopy arguments(argc, argv);
    brenvik::os::ensure_standard_descriptors();
    return brenvik::cli::guarded([&] {
        const auto config = brenvik::config::load(brenvik::config::find_data_directory());
        return brenvik::cli::main(config, arguments.argc(), arguments.argv());
    });
}

#include "cli/main.h"
#include "config/config.h"

int main(int argc, char** argv) {
    return brenvik::cli::guarded([&] {
        const auto config = brenvik::config::load(brenvik::config::find_data_directory());
        return brenvik::cli::main(config, argc, argv);
    });
}

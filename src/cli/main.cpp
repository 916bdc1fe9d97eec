#include "cli/main.h"

#include "os/console.h"

#include <exception>

namespace brenvik::cli {

int main(const config::Config&, int, char**) { return exit_ok; }

int guarded(const std::function<int()>& body) {
    try {
        return body();
    } catch (const std::exception& e) {
        console::err(std::string("brenvik-cli: error: ") + e.what());
        return exit_failure;
    }
}

}  // namespace brenvik::cli

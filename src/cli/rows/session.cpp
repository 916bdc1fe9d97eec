#include "cli/rows/session.h"

#include "api/api.h"
#include "net/http.h"
#include "os/this_process.h"

#include <optional>
#include <string>
#include <unistd.h>

namespace brenvik::cli {

namespace {

// One per process: a worker's renewed token is its own, never its parent's or a sibling's.
struct Renewed {
    pid_t owner = 0;
    std::optional<std::string> token;
};

Renewed& renewed() {
    static Renewed state;
    if (state.owner != os::this_process()) state = Renewed{os::this_process(), std::nullopt};
    return state;
}

}  // namespace

api::User with_current_token(api::User user) {
    if (const auto& token = renewed().token) user.brenvik_token = token;
    return user;
}

bool log_in_again(api::User& user, const config::Config& config) {
    api::Api api(user, config.endpoints, net::process_client(config.http));
    const std::optional<std::string> token = api.request_brenvik_token();
    if (!token) return false;
    renewed().token = token;
    return true;
}

}  // namespace brenvik::cli

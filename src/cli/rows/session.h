#pragma once

#include "api/user.h"
#include "config/config.h"

namespace brenvik::cli {

// `user` with the access token that the rows of this process send: the run's own, until a service
// refused it and log_in_again() got a new one, which the later rows of the same worker then use too.
api::User with_current_token(api::User user);

// Logs in once more with the user's name and password (a refusal prints the portal's reply, as
// the run's login does), and keeps the token for this process. Returns whether a token came.
// Throws as the login does.
bool log_in_again(api::User& user, const config::Config& config);

}  // namespace brenvik::cli

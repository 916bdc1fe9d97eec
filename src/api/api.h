#pragma once

#include "api/user.h"
#include "config/config.h"
#include "net/http.h"

#include <optional>
#include <stdexcept>
#include <string>

namespace brenvik::api {

// A reply or a precondition that the portal client can't work with: a 200 reply that is not
// JSON or lacks its member, a missing access token. The message names the URL and the member.
class ApiError : public net::Failure {
public:
    using net::Failure::Failure;
};

// "Authorization: bearer <token>" then "Content-Type: application/json", in that order.
std::vector<net::Header> bearer_headers(const std::string& brenvik_token);

// The portal client. Tokens it obtains are stored in the very record it was given. Refusals that
// the caller will try to cure (`recoverable`, see net::Recoverable) are thrown as ApiError with
// that remedy instead of being printed or answered with absent.
class Api {
public:
    Api(User& record, const config::Endpoints& endpoints, net::Client& client)
        : user_(record), endpoints_(endpoints), client_(client) {}

    // Logs in with the record's user name and password. On 200 returns "access_token" and stores
    // it in user.brenvik_token; any other status prints the reply body and returns absent.
    // Throws net::HttpError (no connection) or ApiError (a 200 reply without the token). A login is
    // never cured by a login: only `recoverable.wait` counts.
    std::optional<std::string> request_brenvik_token(const net::Recoverable& recoverable = {});

    // Asks for a transfer token for one remote path. On 200 returns "token" and stores it in
    // user.aspera_token; any other status returns absent and prints nothing. Throws ApiError
    // before sending if `brenvik_token` is absent.
    std::optional<std::string> request_aspera_token(const std::optional<std::string>& brenvik_token,
                                                    const std::string& file_path,
                                                    const net::Recoverable& recoverable = {});

private:
    User& user_;
    const config::Endpoints& endpoints_;
    net::Client& client_;
};

}  // namespace brenvik::api

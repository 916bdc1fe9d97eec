#pragma once

#include <optional>
#include <string>

namespace brenvik::api {

// The user record: credentials and the two kinds of token the portal hands out. Every field is
// absent until set; later stores are plain assignments. Each row worker gets its own copy.
struct User {
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::optional<std::string> brenvik_token;  // access token from the login
    std::optional<std::string> aspera_token;   // transfer token of the latest transfer-token request
};

}  // namespace brenvik::api

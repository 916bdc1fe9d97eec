#include "api/api.h"

#include "os/console.h"

#include <nlohmann/json.hpp>

namespace brenvik::api {

namespace {

// The text member `name` of a 200 reply.
std::string member_of(const net::Response& reply, const std::string& url, const char* name) {
    const auto json = nlohmann::json::parse(reply.body, nullptr, false);
    if (json.is_discarded()) throw ApiError(url + ": the reply is not JSON");
    if (!json.is_object() || !json.contains(name)) {
        throw ApiError(url + ": the reply has no member \"" + name + "\"");
    }
    const auto& value = json.at(name);
    if (!value.is_string()) throw ApiError(url + ": member \"" + name + "\" of the reply is not text");
    return value.get<std::string>();
}

}  // namespace

std::vector<net::Header> bearer_headers(const std::string& brenvik_token) {
    return {{"Authorization", "bearer " + brenvik_token}, {"Content-Type", "application/json"}};
}

std::optional<std::string> Api::request_brenvik_token() {
    const std::string& url = endpoints_.BRENVIK_TOKEN_ENDPOINT;
    net::Request request{net::Method::post, url, {},
                         net::form_encode({{"username", user->username.value_or("")},
                                           {"password", user->password.value_or("")}})};
    request.redirects = net::Redirects::same_origin;  // the password goes to the login's own origin only
    const net::Response reply = client_.fetch(request);
    if (reply.status != 200) {
        console::out(reply.body);
        return std::nullopt;
    }
    user->brenvik_token = member_of(reply, net::redact(url), "access_token");
    return user->brenvik_token;
}

std::optional<std::string> Api::request_aspera_token(const std::optional<std::string>& brenvik_token,
                                                     const std::string& file_path) {
    const std::string url = endpoints_.BRENVIK_DATA_ENDPOINT + "/download/token";
    if (!brenvik_token) throw ApiError("no access token (the login failed): cannot ask for a transfer token");
    const nlohmann::json body = {{"paths", nlohmann::json::array({file_path})}};
    net::Request request{net::Method::post, url, bearer_headers(*brenvik_token), body.dump()};
    const net::Response reply = client_.fetch(request);
    if (reply.status != 200) return std::nullopt;
    user->aspera_token = member_of(reply, net::redact(url), "token");
    return user->aspera_token;
}

}  // namespace brenvik::api

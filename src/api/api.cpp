/*
 * Implements the portal's two token requests: a form-encoded login that returns the access token,
 * and a JSON request for one path's transfer token, sent with bearer headers. A reply other than
 * 200 first goes through `throw_if_recoverable`, which throws an ApiError carrying the remedy and
 * retry-after when `net::curable_refusal` finds a refusal; otherwise the call returns absent. A
 * 200 reply goes through `token_of`, which parses it with `parse_reply`, checks the member and
 * refuses text that `fits_on_the_wire` rejects. A token that is obtained is both stored in the
 * referenced User record and returned.
 */
#include "api/api.h"

#include "api/reply.h"
#include "os/console.h"

#include <nlohmann/json.hpp>

namespace brenvik::api {

namespace {

// The text member `name` of a 200 reply. Tokens go into a header or an argument vector, so one
// holding a control character or a space is refused, and never shown.
std::string token_of(const net::Response& reply, const std::string& url, const char* name) {
    // `parse_reply` never throws, so non-JSON and over-deep replies become an ApiError worded by
    // `describe`, e.g. "<url>: the reply is not JSON".
    const ParsedReply parsed = parse_reply(reply.body);
    if (parsed.problem != ReplyProblem::none) throw ApiError(url + ": the reply " + describe(parsed.problem));
    const nlohmann::json& json = parsed.json;
    if (!json.is_object() || !json.contains(name)) {
        throw ApiError(url + ": the reply has no member \"" + name + "\"");
    }
    const auto& value = json.at(name);
    if (!value.is_string()) throw ApiError(url + ": member \"" + name + "\" of the reply is not text");
    const auto& text = value.get_ref<const std::string&>();
    if (!fits_on_the_wire(text)) {
        throw ApiError(url + ": member \"" + name + "\" of the reply holds a control character or a space; refused");
    }
    // The token is copied only here, after every check has passed.
    return text;
}

// A refusal that `recoverable` says the caller will try to cure, as the ApiError naming the remedy.
void throw_if_recoverable(const net::Response& reply, const net::Recoverable& recoverable, const std::string& url,
                          const char* what) {
    // When `curable_refusal` finds no curable refusal, nothing is thrown and the caller carries on
    // with its own handling of the status.
    if (const auto refusal = net::curable_refusal(reply.status, reply.retry_after, recoverable, url, what)) {
        throw ApiError(refusal->what(), refusal->remedy(), refusal->retry_after());
    }
}

}  // namespace

std::vector<net::Header> bearer_headers(const std::string& brenvik_token) {
    return {{"Authorization", "bearer " + brenvik_token}, {"Content-Type", "application/json"}};
}

std::optional<std::string> Api::request_brenvik_token(const net::Recoverable& recoverable) {
    const std::string& url = endpoints_.BRENVIK_TOKEN_ENDPOINT;
    net::Request request{
        net::Method::post,
        url,
        {},
        net::form_encode({{"username", user_.username.value_or("")}, {"password", user_.password.value_or("")}})};
    request.redirects = net::Redirects::same_origin;  // the password goes to the login's own origin only
    const net::Response reply = client_.fetch(request);
    if (reply.status != 200) {
        throw_if_recoverable(reply, {recoverable.wait, false}, net::redact(url), "login");
        // Reached only when no curable refusal was thrown; the body is printed and absent is
        // returned.
        os::console::out(reply.body);
        return std::nullopt;
    }
    // Every URL in an error message is passed through `net::redact` first.
    user_.brenvik_token = token_of(reply, net::redact(url), "access_token");
    return user_.brenvik_token;
}

std::optional<std::string> Api::request_aspera_token(const std::optional<std::string>& brenvik_token,
                                                     const std::string& file_path,
                                                     const net::Recoverable& recoverable) {
    const std::string url = endpoints_.BRENVIK_DATA_ENDPOINT + "/download/token";
    // Checked before any request is built, so a failed login never produces network traffic here.
    if (!brenvik_token) throw ApiError("no access token (the login failed): cannot ask for a transfer token");
    // The body is `{"paths":[file_path]}`, one path per request.
    const nlohmann::json body = {{"paths", nlohmann::json::array({file_path})}};
    net::Request request{net::Method::post, url, bearer_headers(*brenvik_token), body.dump()};
    const net::Response reply = client_.fetch(request);
    if (reply.status != 200) {
        // Unlike the login, the whole `recoverable` is passed on here.
        throw_if_recoverable(reply, recoverable, net::redact(url), "transfer-token");
        return std::nullopt;
    }
    // If `token_of` throws, the assignment never happens and the record keeps its earlier transfer
    // token.
    user_.aspera_token = token_of(reply, net::redact(url), "token");
    return user_.aspera_token;
}

}  // namespace brenvik::api

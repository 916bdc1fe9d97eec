// brenvik::api::Api against the test portal: the login and the transfer-token request as they
// travel, and how replies are taken.

#include "api/api.h"
#include "net/http.h"
#include "os/console.h"
#include "portal/portal.h"
#include "portal/routes.h"
#include "util/test_support.h"
#include "checks.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace brenvik {
namespace {

using e2e::contains;
using e2e::expect_bearer_headers;
using e2e::lacks;
using portal::Fault;
using portal::Route;
using util::testing::error_of;

// Each test gets its own portal, client and console capture. Members are built in declaration
// order, so portal_ must stay above endpoints_ and client_, which read its endpoints and CA file,
// and console_ must stay above out_ and err_, which bind to its vectors.
class ApiTest : public ::testing::Test {
protected:
    // The client trusts the portal's CA file, so TLS connections to the test portal verify.
    ApiTest()
        : endpoints_{portal_.data_endpoint(), portal_.token_endpoint(), portal_.drs_endpoint()},
          client_(net::Options{portal_.ca_file().string(), 5, 10}) {}

    // The Api is a temporary built on `user`, and the tests read the tokens back from that same
    // User after the call, so `user` must outlive the call.
    api::Api api_for(api::User& user) { return api::Api(user, endpoints_, client_); }

    // A user whose third field already holds the portal's access token. It lets transfer-token
    // tests call request_aspera_token without a login first.
    api::User logged_in() {
        api::User user{portal_.user().username, portal_.user().password, portal_.access_token(), std::nullopt};
        return user;
    }

    portal::Portal portal_;
    config::Endpoints endpoints_;
    net::Client client_;
    util::testing::ConsoleCapture console_;  // console messages, whole
    std::vector<std::string>& out_ = console_.out;
    std::vector<std::string>& err_ = console_.err;
};

// The name and password hold characters a form body must escape: space, '+', '&', '=', '%',
// non-ASCII text, quotes and backslash. The body is compared byte for byte with percent_encode, so
// any other encoding or field order fails. On success the token is returned and stored, no
// Authorization header is sent, and nothing is printed.
TEST_F(ApiTest, LoginSendsExactlyTheFormAndStoresTheToken) {
    const std::string name = "al ice+1@example.org";
    const std::string password = "p&ss=w%rd ü/?#\"'\\;";
    const auto account = portal_.add_user({name, password, ""});
    api::User user{name, password, std::nullopt, std::nullopt};

    const auto token = api_for(user).request_brenvik_token();

    EXPECT_EQ(token, account.access_token);
    EXPECT_EQ(user.brenvik_token, account.access_token);
    const auto seen = portal_.requests(Route::login);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].body,
              "username=" + portal::percent_encode(name) + "&password=" + portal::percent_encode(password));
    EXPECT_EQ(seen[0].header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_FALSE(seen[0].has_header("Authorization"));
    EXPECT_TRUE(out_.empty());
}

// Any reply other than a plain 200 is a refusal, even a 201 carrying a valid token. The call
// returns nullopt, prints the reply body unchanged as exactly one message on out, and leaves
// brenvik_token unset.
TEST_F(ApiTest, RefusedLoginPrintsTheReplyBodyAndLeavesTheRecord) {
    struct Case {
        const char* what;
        std::optional<Fault> fault;
        std::string password;
        std::string printed;
    };
    const std::string valid = nlohmann::json{{"access_token", portal_.access_token()}}.dump();
    const Case cases[] = {
        {"wrong password", std::nullopt, "wrong", R"({"error":"invalid credentials"})"},
        {"201 with a valid token", Fault::reply(Route::login, 201, valid), portal_.user().password, valid},
        {"500 with text", Fault::reply(Route::login, 500, "internal error\nline two", "text/plain"),
         portal_.user().password, "internal error\nline two"},
        {"403 with an empty body", Fault::reply(Route::login, 403, ""), portal_.user().password, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Faults and out_ are reset on every row so one row's reply can't leak into the next. err_
        // is never cleared, so it must stay empty across all rows.
        portal_.clear_faults();
        if (c.fault) portal_.add_fault(*c.fault);
        out_.clear();
        api::User user{portal_.user().username, c.password, std::nullopt, std::nullopt};

        EXPECT_EQ(api_for(user).request_brenvik_token(), std::nullopt);

        EXPECT_EQ(user.brenvik_token, std::nullopt);
        EXPECT_EQ(out_, std::vector<std::string>{c.printed});
        EXPECT_TRUE(err_.empty());
    }
}

// A 200 reply whose token can't be used is thrown as ApiError rather than returned as nullopt. The
// message names the token endpoint and the problem. For example, 300 nested brackets exceed the
// 256-level limit, and a token with a line end or space is refused before it can reach a header.
TEST_F(ApiTest, LoginReplyWithoutAUsableTokenIsAnErrorNamingTheUrl) {
    struct Case {
        const char* what;
        Fault fault;
        const char* named;
    };
    const Case cases[] = {
        {"not JSON", Fault::reply(Route::login, 200, "<html>welcome</html>", "text/html"), "not JSON"},
        {"no member", Fault::remove_member(Route::login, "access_token"), "access_token"},
        {"a number", Fault::set_member(Route::login, "access_token", 12345), "access_token"},
        {"null", Fault::set_member(Route::login, "access_token", nullptr), "access_token"},
        // It would add a header to every DRS request.
        {"a line end", Fault::set_member(Route::login, "access_token", "t\r\nHost: evil.example"),
         "member \"access_token\" of the reply holds a control character or a space; refused"},
        {"a space", Fault::set_member(Route::login, "access_token", "t X-Evil: 1"), "holds a control character"},
        {"nested too deep", Fault::reply(Route::login, 200, std::string(300, '[') + std::string(300, ']')),
         "the reply nests deeper than 256 levels"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        portal_.clear_faults();
        portal_.add_fault(c.fault);
        api::User user{portal_.user().username, portal_.user().password, std::nullopt, std::nullopt};
        // error_of yields "no error" when nothing is thrown, which fails both contains checks. An
        // exception of another type escapes and fails the test.
        const std::string error = error_of<api::ApiError>([&] { api_for(user).request_brenvik_token(); });
        EXPECT_TRUE(contains(error, portal_.token_endpoint()));
        EXPECT_TRUE(contains(error, c.named));
        EXPECT_EQ(user.brenvik_token, std::nullopt);
        EXPECT_TRUE(out_.empty());
    }
}

// The port is read before stop(), and only the token endpoint is pointed at it. The failure to
// connect must surface as net::HttpError, not as ApiError or nullopt.
TEST_F(ApiTest, LoginThatCannotConnectIsAnHttpError) {
    api::User user{"u", "p", std::nullopt, std::nullopt};
    const int port = portal_.port();
    portal_.stop();
    config::Endpoints gone = endpoints_;
    gone.BRENVIK_TOKEN_ENDPOINT = "https://127.0.0.1:" + std::to_string(port) + "/auth/token";
    api::Api api(user, gone, client_);
    EXPECT_THROW(api.request_brenvik_token(), net::HttpError);
}

// The path travels verbatim as the only element of "paths" in a JSON body. Quotes, backslash,
// newline and tab are JSON-escaped, while non-ASCII text stays raw UTF-8, as the third row's body
// shows. Requests are cleared per row so `seen` holds only this row's request.
TEST_F(ApiTest, TransferTokenRequestSendsBearerHeadersInOrderAndTheEscapedPath) {
    struct Case {
        std::string path;
        std::string body;
    };
    const Case cases[] = {
        {"/s1/a.txt", R"({"paths":["/s1/a.txt"]})"},
        {"/dir/we\"ird\\name\nx\t.txt", R"({"paths":["/dir/we\"ird\\name\nx\t.txt"]})"},
        {"/données/ü b.txt", "{\"paths\":[\"/données/ü b.txt\"]}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        portal_.clear_requests();
        api::User user = logged_in();

        // The portal issues a token tied to the path, so matching transfer_token(c.path) shows
        // which path was asked for.
        const auto token = api_for(user).request_aspera_token(user.brenvik_token, c.path);

        EXPECT_EQ(token, portal_.transfer_token(c.path));
        EXPECT_EQ(user.aspera_token, token);
        const auto seen = portal_.requests(Route::transfer_token);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].method, "POST");
        EXPECT_EQ(seen[0].path, "/data/download/token");
        EXPECT_EQ(seen[0].body, c.body);
        expect_bearer_headers(seen[0], portal_.access_token());
    }
    EXPECT_TRUE(out_.empty());
}

// Every refusal returns nullopt and prints nothing, whether it is a 403, a 201 or an unknown
// access token. It also leaves an aspera_token set earlier untouched.
TEST_F(ApiTest, RefusedTransferTokenRequestIsSilentAndAbsent) {
    struct Case {
        const char* what;
        std::optional<Fault> fault;
        std::string access_token;
    };
    const Case cases[] = {
        {"403", Fault::reply(Route::transfer_token, 403, R"({"error":"forbidden"})"), portal_.access_token()},
        {"201 with a token", Fault::reply(Route::transfer_token, 201, R"({"token":"t"})"), portal_.access_token()},
        {"unknown access token", std::nullopt, "not-a-token"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        portal_.clear_faults();
        if (c.fault) portal_.add_fault(*c.fault);
        api::User user = logged_in();
        user.aspera_token = "from an earlier row";

        EXPECT_EQ(api_for(user).request_aspera_token(c.access_token, "/a.txt"), std::nullopt);

        EXPECT_EQ(user.aspera_token, "from an earlier row");
        EXPECT_TRUE(out_.empty());
        EXPECT_TRUE(err_.empty());
    }
}

// Each reply here is a 200 missing "token" or holding a space. Both throw ApiError naming the data
// endpoint's download path and the member. The message never echoes the token's value, and
// aspera_token stays unset.
TEST_F(ApiTest, TransferTokenReplyWithoutAUsableTokenIsAnError) {
    // A token with a space would split the transfer tool's arguments; it is never shown.
    for (Fault fault : {Fault::remove_member(Route::transfer_token, "token"),
                        Fault::set_member(Route::transfer_token, "token", "tok -d evil.example")}) {
        portal_.clear_faults();
        portal_.add_fault(fault);
        api::User user = logged_in();
        const std::string error =
            error_of<api::ApiError>([&] { api_for(user).request_aspera_token(user.brenvik_token, "/a.txt"); });
        EXPECT_TRUE(contains(error, portal_.data_endpoint() + "/download/token"));
        EXPECT_TRUE(contains(error, "\"token\""));
        EXPECT_TRUE(lacks(error, "evil.example"));
        EXPECT_EQ(user.aspera_token, std::nullopt);
    }
}

// An absent access token throws before the network is touched. The portal records no request and
// accepts no connection.
TEST_F(ApiTest, AbsentAccessTokenFailsBeforeAnythingIsSent) {
    api::User user{portal_.user().username, portal_.user().password, std::nullopt, std::nullopt};
    EXPECT_THROW(api_for(user).request_aspera_token(std::nullopt, "/a.txt"), api::ApiError);
    EXPECT_EQ(portal_.count(), 0u);
    EXPECT_EQ(portal_.connections_accepted(), 0u);
}

}  // namespace
}  // namespace brenvik

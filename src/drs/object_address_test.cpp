#include "drs/object_address.h"

#include "drs/drs_error.h"
#include "util/test_support.h"

#include <gtest/gtest.h>

namespace brenvik::drs {
namespace {

config::Endpoints endpoints(config::DrsProfile profile = config::DrsProfile::ga4gh) {
    config::Endpoints e;
    e.DRS_OBJECT_ENDPOINT = "https://portal.example/drs/objects";
    e.drs_profile = profile;
    e.drs_prefixes = {{"demo", "https://demo.example/ga4gh/drs/v1/objects/{id}"},
                      {"odd", "https://odd.example/records?object={id}"}};
    e.token_origins = {"https://portal.example:443", "https://trusted.example:8443"};
    return e;
}

TEST(ObjectAddress, EachIdentifierNamesItsServer) {
    struct Case {
        const char* identifier;
        const char* id;
        const char* record_url;
        const char* service;
    };
    const Case cases[] = {
        {"abc", "abc", "https://portal.example/drs/objects/abc", "https://portal.example/drs/objects"},
        {"drs://drs.example.org/abc", "abc", "https://drs.example.org/ga4gh/drs/v1/objects/abc",
         "https://drs.example.org/ga4gh/drs/v1/objects"},
        {"DRS://drs.example.org:8443/a%2Db%3A1", "a-b:1", "https://drs.example.org:8443/ga4gh/drs/v1/objects/a-b:1",
         "https://drs.example.org:8443/ga4gh/drs/v1/objects"},
        {"drs://127.0.0.1:9/x", "x", "https://127.0.0.1:9/ga4gh/drs/v1/objects/x",
         "https://127.0.0.1:9/ga4gh/drs/v1/objects"},
        {"drs://[::1]:9/x", "x", "https://[::1]:9/ga4gh/drs/v1/objects/x", "https://[::1]:9/ga4gh/drs/v1/objects"},
        {"drs://demo:a1", "a1", "https://demo.example/ga4gh/drs/v1/objects/a1",
         "https://demo.example/ga4gh/drs/v1/objects"},
        {"drs://DeMo:a%7E1", "a~1", "https://demo.example/ga4gh/drs/v1/objects/a~1",
         "https://demo.example/ga4gh/drs/v1/objects"},
        {"drs://ebi/demo:a1", "a1", "https://demo.example/ga4gh/drs/v1/objects/a1",
         "https://demo.example/ga4gh/drs/v1/objects"},
        {"drs://odd:7", "7", "https://odd.example/records?object=7", ""},  // no bulk requests: not an objects path
        // A provider form whose prefix is not listed is a host and an id.
        {"drs://ebi/other:a1", "other:a1", "https://ebi/ga4gh/drs/v1/objects/other:a1",
         "https://ebi/ga4gh/drs/v1/objects"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.identifier);
        const ObjectAddress at = address_of(c.identifier, endpoints());
        EXPECT_EQ(at.id, c.id);
        EXPECT_EQ(at.record_url, c.record_url);
        EXPECT_EQ(at.service, c.service);
    }
}

TEST(ObjectAddress, TheProfileOfThePortalTakesEveryIdentifierAsABareId) {
    const ObjectAddress at = address_of("drs://drs.example.org/abc", endpoints(config::DrsProfile::portal));
    EXPECT_EQ(at.record_url, "https://portal.example/drs/objects/drs://drs.example.org/abc");  // refused when asked
}

TEST(ObjectAddress, AFaultyUriIsRefusedNamingItsFault) {
    const std::pair<const char*, const char*> cases[] = {
        {"drs://", "has no id"},
        {"drs:///abc", "has an empty host"},
        {"drs://:8443/abc", "has an empty host"},
        {"drs://host/", "has an empty id"},
        {"drs://user:pw@host/abc", "holds user-info"},
        {"drs://host/abc?x=1", "has a query or fragment"},
        {"drs://host/abc#top", "has a query or fragment"},
        {"drs://host:0/abc", "port out of range"},
        {"drs://host:65536/abc", "port out of range"},
        {"drs://host:http/abc", "port out of range"},
        {"drs://ho_st/abc", "not a host name or address"},
        {"drs://host/a%2Fb", "can't be used in a URL path once decoded"},
        {"drs://host/a/b", "can't be used in a URL path once decoded"},
        {"drs://host/..", "can't be used in a URL path once decoded"},
        {"drs://host/%2E%2E", "can't be used in a URL path once decoded"},
        {"drs://host/a%00b", "can't be used in a URL path once decoded"},
        {"drs://host/a b", "can't be used in a URL path once decoded"},
        {"drs://host/a%2", "'%' not followed by two hex digits"},
        {"drs://host/a%zz", "'%' not followed by two hex digits"},
        {"drs://demo:", "has no accession after its prefix 'demo'"},
        {"drs://:a1", "has an empty prefix"},
        {"drs://nope:a1", "has the prefix 'nope', which drs/prefixes does not list"},
        {"drs://demo:a%2Fb", "has an accession that can't be used in a URL path"},
        {"drs://alice:pw@provider.example/demo:a1", "holds user-info"},
        {"drs://alice:pw@demo:a1", "holds user-info"},
        {"drs://127.0.0.1:8443", "has no id"},
        {"drs://carol:pa/ssSLASH@127.0.0.1:9/a", "drs://***@127.0.0.1:9/a"},
    };
    for (const auto& [identifier, problem] : cases) {
        SCOPED_TRACE(identifier);
        const std::string error = util::testing::error_of<DrsError>([&] { address_of(identifier, endpoints()); });
        EXPECT_NE(error.find(problem), std::string::npos) << error;
        EXPECT_EQ(error.find("pw@"), std::string::npos) << error;
        EXPECT_EQ(error.find("SLASH"), std::string::npos) << error;
    }
}

// What a message or a results line shows of an identifier: no user-info, no query or fragment.
TEST(ObjectAddress, AnIdentifierIsShownWithoutUserInfoOrQuery) {
    const std::pair<const char*, const char*> cases[] = {
        {"obj-1", "obj-1"},
        {"a?b@c", "a?b@c"},  // a bare id is shown as it is
        {"drs://u:pw@host/x", "drs://***@host/x"},
        {"DRS://u:pw@p/demo:a", "DRS://***@p/demo:a"},
        {"drs://u:pw@demo:a", "drs://***@demo:a"},
        {"drs://host/x?tok=s3cret", "drs://host/x"},
        {"drs://host/x#frag", "drs://host/x"},
        // A password not percent-encoded may hold what ends an authority: all before the last @ goes.
        {"drs://bob:s3cr#etFRAG@127.0.0.1:9/a", "drs://***@127.0.0.1:9/a"},
        {"drs://carol:pa/ssSLASH@127.0.0.1:9/a", "drs://***@127.0.0.1:9/a"},
        {"drs://dave:x?yQUERY@h/a?sig=s3cret", "drs://***@h/a"},
        {"drs://host/a@b", "drs://***@b"},  // an @ in an id costs its host in messages, never a secret
    };
    for (const auto& [identifier, shown] : cases) EXPECT_EQ(shown_identifier(identifier), shown) << identifier;
}

TEST(ObjectAddress, TheTokenGoesOnlyToTheListedOrigins) {
    const std::pair<const char*, bool> cases[] = {
        {"https://portal.example/drs/objects/a", true},
        {"https://PORTAL.example:443/drs/objects/a/access/b", true},
        {"https://trusted.example:8443/ga4gh/drs/v1/objects/a", true},
        {"https://trusted.example/ga4gh/drs/v1/objects/a", false},  // another port
        {"https://portal.example.evil/drs/objects/a", false},
        {"https://demo.example/ga4gh/drs/v1/objects/a", false},
        {"not a url", false},
    };
    for (const auto& [url, allowed] : cases) EXPECT_EQ(token_may_go_to(url, endpoints()), allowed) << url;
    EXPECT_TRUE(token_may_go_to("https://demo.example/x", endpoints(config::DrsProfile::portal)));
}

}  // namespace
}  // namespace brenvik::drs

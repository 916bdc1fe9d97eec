#include "net/request.h"

#include <gtest/gtest.h>

namespace brenvik::net {
namespace {

// What a message may show of a URL: never its query (a signature) nor its user-info (a password).
TEST(Redact, ShowsNeitherTheQueryNorTheUserInfo) {
    struct Case {
        const char* url;
        const char* shown;
    };
    const Case cases[] = {
        {"https://host/files/a", "https://host/files/a"},
        {"https://host/files/a?sig=secret", "https://host/files/a"},
        {"https://host/files/a#part", "https://host/files/a"},
        {"https://user:pass@host/files/a", "https://***@host/files/a"},
        {"https://user:pass@host:8443/files/a?sig=secret", "https://***@host:8443/files/a"},
        {"https://user@host/a", "https://***@host/a"},
        {"https://u:p@ss@host/a", "https://***@host/a"},  // the host is after the last @
        {"HTTP://user:pass@host", "HTTP://***@host"},
        {"https://user:pass@host?q", "https://***@host"},
        {"https://user:pass@host#f", "https://***@host"},
        {"https://host/a@b/c", "https://host/a@b/c"},   // an @ in the path is no user-info
        {"https://host/a?x=u:p@h", "https://host/a"},
        {"ftp://user:pass@host/a", "ftp://***@host/a"},
        {"user:pass@host/a", "***@host/a"},  // no scheme: the authority comes first
        {"/files/a@b", "/files/a@b"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(redact(c.url), c.shown) << c.url;
}

}  // namespace
}  // namespace brenvik::net

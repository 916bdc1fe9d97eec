#include "net/transfer.h"

#include <gtest/gtest.h>

namespace brenvik::net {
namespace {

// A stream or connection that the server, a proxy or the network broke is tried again; a fault in
// the protocol itself would be made again, and a certificate refused stays refused.
TEST(RemedyOfCode, BrokenHttp2StreamsAreRetriedProtocolFaultsAreNot) {
    struct Case {
        CURLcode code;
        const char* detail;
        Remedy remedy;
    };
    const Case cases[] = {
        {CURLE_HTTP2_STREAM, "HTTP/2 stream 1 was not closed cleanly: INTERNAL_ERROR (err 2)", Remedy::wait},
        {CURLE_HTTP2_STREAM, "HTTP/2 stream 3 was not closed cleanly: CANCEL (err 8)", Remedy::wait},
        {CURLE_HTTP2_STREAM, "HTTP/2 stream 1 was not closed cleanly: ENHANCE_YOUR_CALM (err 11)", Remedy::wait},
        {CURLE_HTTP2_STREAM, "HTTP/2 stream 1 was not closed cleanly before end of the underlying stream", Remedy::wait},
        {CURLE_HTTP2, "Error in the HTTP2 framing layer", Remedy::wait},
        {CURLE_HTTP2_STREAM, "HTTP/2 stream 1 was not closed cleanly: PROTOCOL_ERROR (err 1)", Remedy::none},
        {CURLE_HTTP2_STREAM, "HTTP/2 stream 1 was not closed cleanly: FLOW_CONTROL_ERROR (err 3)", Remedy::none},
        {CURLE_HTTP2_STREAM, "HTTP/2 stream 1 was not closed cleanly: COMPRESSION_ERROR (err 9)", Remedy::none},
        {CURLE_HTTP2, "nghttp2 recv error: PROTOCOL_ERROR", Remedy::none},
        {CURLE_RECV_ERROR, "Connection reset by peer", Remedy::wait},
        {CURLE_PEER_FAILED_VERIFICATION, "SSL certificate problem: unable to get local issuer certificate", Remedy::none},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(remedy_of_code(c.code, 0, c.detail), c.remedy) << c.detail;
    }
}

}  // namespace
}  // namespace brenvik::net

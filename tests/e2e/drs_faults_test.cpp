// DRS downloads that the transport or the storage makes go wrong: error statuses, bodies cut or
// stalled, redirects, URLs that are not https, certificates that can't be trusted. None of them
// may leave a truncated file under the final name or damage a file that was already there.

#include "site.h"

#include <cerrno>
#include <sys/socket.h>

namespace brenvik::e2e {
namespace {

// A TCP port on 127.0.0.1 that listens but is never served: whether anyone connected shows in
// its backlog.
class Listener {
public:
    // The listening socket is never served, so nothing answers a client that connects.
    Listener() : socket_(LoopbackSocket::listening) {}
    int port() const { return socket_.port(); }
    // accept() takes one queued connection off the backlog; a valid descriptor means something
    // connected since the last call.
    bool connected() const {
        const os::Fd peer(::accept(socket_.fd(), nullptr, nullptr));
        return static_cast<bool>(peer);
    }

private:
    LoopbackSocket socket_;
};

// Every test starts with the 100000-byte file "big" at /s/big.bin on the portal. target_ is its
// local path under output(), and part_ is that path with ".part" appended.
class DrsFaults : public DrsRun {
protected:
    // The one file most cases fetch: large enough to be cut midway, and its row.
    DrsFaults() : file_(add_big()), target_(output() / "s" / "big.bin"), part_(target_.string() + ".part") {}

    FileSpec add_big() { return add(portal::generated_file("big", 100000, 3).at("/s/big.bin")); }
    Result run_one(const std::vector<std::string>& extra = {"--checksum"}) const { return run({row(file_)}, extra); }
    // Called with the same size and third argument as add_big, so tests treat it as the bytes the
    // portal serves and compare prefixes of it with the .part file.
    std::string content() const { return portal::generated_content(100000, 3); }
    // Error messages name the file URL without its query, which is why expect_failed can also
    // require that "sig=" never appears.
    std::string url_shown() const { return portal.base_url() + "/files/big"; }
    std::string local_shown() const { return shown(file_); }

    // These expectations are shared by every failed single-row run: exit status 1, an error
    // prefixed by the row's name and id, the "1 of 1" summary, and no success report.
    void expect_failed(const Result& result) const {
        EXPECT_EQ(result.status, 1);
        EXPECT_TRUE(contains(result.err, "big.bin (big): "));
        EXPECT_TRUE(contains(result.err, "1 of 1 files failed\n"));
        EXPECT_TRUE(lacks(result.out, "File Name:"));
        EXPECT_TRUE(lacks(result.err, "sig="));  // the signature is never shown
        EXPECT_TRUE(lacks(result.out, "sig="));
    }

    FileSpec file_;
    fs::path target_;
    fs::path part_;
};

TEST_F(DrsFaults, AnErrorStatusOnTheDownloadCreatesNoFile) {
    // Each pass clears the output and earlier faults, so every status starts from the same empty
    // state.
    for (const int status : {404, 500, 403, 503}) {
        SCOPED_TRACE(status);
        fs::remove_all(output());
        portal.clear_faults();
        portal.add_fault(Fault::reply(Route::file, status, R"({"error":"no"})"));
        const Result result = run_one();

        expect_failed(result);
        EXPECT_TRUE(contains(result.err, "big.bin (big): download of '" + local_shown() + "' failed: HTTP status " +
                                             std::to_string(status) + " from " + url_shown() + "\n"));
        // The row's directory is made before the request, but an error status leaves neither the
        // target nor a .part in it.
        EXPECT_TRUE(fs::is_directory(target_.parent_path()));
        EXPECT_FALSE(fs::exists(target_));
        EXPECT_FALSE(fs::exists(part_));
    }
}

// With the manifest MD5 set to that of "", a 204 with no body passes the checksum, and the run
// replaces the older, longer file with zero bytes.
TEST_F(DrsFaults, AnEmptyReplyWritesAnEmptyFileOverAnOldOne) {
    install.write_file(target_, "an older, longer file");
    portal.add_fault(Fault::reply(Route::file, 204, "", "text/plain"));
    const Result result = run({row(file_, md5_hex(""))}, {"--checksum"});

    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(contains(result.out, report("big.bin", "big", "Successful")));
    EXPECT_TRUE(fs::exists(target_));
    EXPECT_EQ(fs::file_size(target_), 0u);
    EXPECT_FALSE(fs::exists(part_));
}

TEST_F(DrsFaults, AGoodDownloadReplacesAnExistingFileAndALeftoverPart) {
    install.write_file(target_, std::string(200000, 'o'));
    // Limited so that only the first run is broken: it leaves the first 3000 bytes in the .part.
    // The rerun then replaces both the 200000-byte old file and that leftover.
    portal.add_fault(Fault::break_after(3000).limit(1));
    EXPECT_EQ(run_one().status, 1);  // leaves a .part of its own
    ASSERT_EQ(read_file(part_), content().substr(0, 3000));
    const Result result = run_one();

    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(read_file(target_), content());
    EXPECT_FALSE(fs::exists(part_));
}

TEST_F(DrsFaults, ABodyBrokenMidwayLeavesTheTargetAndKeepsThePart) {
    install.write_file(target_, "precious");
    // The break comes after 5000 bytes. The existing target keeps "precious", while the 5000 bytes
    // that arrived stay in the .part, whose path the error names.
    portal.add_fault(Fault::break_after(5000));
    const Result result = run_one();

    expect_failed(result);
    EXPECT_TRUE(contains(result.err, "GET " + url_shown() + ": "));
    EXPECT_TRUE(contains(result.err, "(what arrived is kept in '" + local_shown() + ".part')"));
    EXPECT_EQ(read_file(target_), "precious");
    EXPECT_EQ(read_file(part_), content().substr(0, 5000));
}

TEST_F(DrsFaults, AStalledBodyIsEndedByTheStallTimeout) {
    // install_options() sets stall_timeout to 2, which is where "no data for 2 seconds" comes
    // from. The 1000 bytes sent before the stall end up in the .part.
    portal.add_fault(Fault::stall_after(1000, 120));
    const auto began = std::chrono::steady_clock::now();
    const Result result = run_one();

    // Far below the portal's 120 s stall: the program gave up by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 60s);
    expect_failed(result);
    EXPECT_TRUE(contains(result.err, "GET " + url_shown() + ": "));
    EXPECT_TRUE(contains(result.err, "no data for 2 seconds"));
    EXPECT_TRUE(contains(result.err, "(what arrived is kept in '" + local_shown() + ".part')"));
    EXPECT_FALSE(fs::exists(target_));
    EXPECT_EQ(read_file(part_), content().substr(0, 1000));
}

TEST_F(DrsFaults, ARedirectOfTheSignedUrlToAnotherHostIsFollowedWithoutHeaders) {
    portal.add_fault(Fault::redirect_other_host(Route::file));
    const Result result = run_one();

    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(read_file(target_), content());
    const auto seen = portal.requests(Route::file);
    ASSERT_EQ(seen.size(), 2u);
    const std::string port = std::to_string(portal.port());
    EXPECT_EQ(seen[0].header("Host"), "127.0.0.1:" + port);
    EXPECT_EQ(seen[1].header("Host"), "localhost:" + port);
    EXPECT_EQ(seen[1].target, seen[0].target);
    for (const auto& request : seen) {
        EXPECT_FALSE(request.has_header("Authorization"));
        EXPECT_FALSE(request.has_header("Content-Type"));
    }
}

// A service request redirected to another host follows it without the token: the other host
// refuses, and the row fails there.
TEST_F(DrsFaults, ARedirectOfAServiceRequestToAnotherHostCarriesNoToken) {
    // Each service route is redirected in turn. The hop to localhost drops the token, so the
    // portal answers 401, the row fails before any file request, and no .part is made.
    for (const Route route : {Route::drs_object, Route::drs_access}) {
        SCOPED_TRACE(portal::to_string(route));
        portal.clear_requests();
        portal.clear_faults();
        portal.add_fault(Fault::redirect_other_host(route));
        const Result result = run_one();

        expect_failed(result);
        EXPECT_EQ(result.out, "Starting the Download Process\n<Response [401]>\n");
        const auto seen = portal.requests(route);
        ASSERT_EQ(seen.size(), 2u);
        expect_bearer_headers(seen[0], portal.access_token());
        EXPECT_EQ(seen[1].header("Host"), "localhost:" + std::to_string(portal.port()));
        EXPECT_FALSE(seen[1].has_header("Authorization"));
        for (const auto& request : portal.requests()) {
            // rfind with position 0 tests for a prefix: every request sent to localhost must lack
            // the token.
            if (request.header("Host")->rfind("localhost", 0) == 0) {
                EXPECT_FALSE(request.has_header("Authorization"));
            }
        }
        EXPECT_EQ(portal.count(Route::file), 0u);
        EXPECT_FALSE(fs::exists(part_));
    }
}

TEST_F(DrsFaults, AUrlThatIsNotHttpsIsNeverRequested) {
    const Listener plain;
    // The ?sig=x query lets expect_failed confirm that the signature is kept out of the output.
    const std::string http_url = "http://127.0.0.1:" + std::to_string(plain.port()) + "/files/big?sig=x";
    struct Case {
        const char* title;
        Fault fault;
        std::string message;
    };
    const Case cases[] = {
        {"in the access reply", Fault::set_member(Route::drs_access, "url", http_url),
         "the download URL http://127.0.0.1:" + std::to_string(plain.port()) + "/files/big is not https"},
        {"in the access reply, upper case", Fault::set_member(Route::drs_access, "url", "HTTP" + http_url.substr(4)),
         "is not https"},
        {"a redirect of the signed URL", Fault::redirect(Route::file, http_url), "GET " + url_shown() + ": "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        portal.clear_faults();
        portal.add_fault(c.fault);
        const Result result = run_one();

        expect_failed(result);
        EXPECT_TRUE(contains(result.err, c.message));
        // If the listener has no queued connection, none of the three URLs was ever contacted.
        EXPECT_FALSE(plain.connected()) << "a connection reached the plain port";
        EXPECT_FALSE(fs::exists(target_));
        EXPECT_FALSE(fs::exists(part_));
    }
}

TEST_F(DrsFaults, ADownloadHostWithAnUntrustedCertificateIsRefused) {
    portal::PortalOptions options;
    options.certificate = portal::CertKind::untrusted_ca;
    // A second portal serves as storage with a certificate from an untrusted CA, and the access
    // reply points the download at it.
    portal::Portal storage(options);
    storage.add_file(file_);
    portal.add_fault(Fault::set_member(Route::drs_access, "url", storage.download_url("big")));
    const Result result = run_one();

    expect_failed(result);
    EXPECT_TRUE(contains(result.err, "GET " + storage.base_url() + "/files/big: "));
    // A count of zero means no request completed the TLS handshake with the storage.
    EXPECT_EQ(storage.count(), 0u) << "a request got through the TLS handshake";
    EXPECT_FALSE(fs::exists(target_));
    EXPECT_FALSE(fs::exists(part_));
}

// A portal that can't be verified gets nothing: not even the password.
TEST(DrsCertificates, APortalThatCannotBeVerifiedIsRefusedBeforeAnyRequest) {
    // Each kind of bad portal certificate is tried on its own site. The run must stop before any
    // request reaches the portal, leave the password out of its errors, and never create the
    // output directory.
    for (const portal::CertKind kind :
         {portal::CertKind::untrusted_ca, portal::CertKind::expired, portal::CertKind::wrong_host}) {
        SCOPED_TRACE(portal::to_string(kind));
        portal::PortalOptions options;
        options.certificate = kind;
        options.users = {{"someone", "pw-that-must-not-show", ""}};
        Site site(options, install_options());
        site.add(portal::text_file("a", "x"));
        const Result result = site.run(site.manifest_of({{"a", "a", "/a", md5_hex("x")}}), {}, "out");

        EXPECT_EQ(result.status, 1);
        EXPECT_TRUE(contains(result.err, "brenvik-cli: error: "));
        EXPECT_TRUE(lacks(result.err, site.portal.user().password));
        EXPECT_EQ(site.portal.count(), 0u);
        EXPECT_FALSE(fs::exists(site.output()));
    }
}

}  // namespace
}  // namespace brenvik::e2e

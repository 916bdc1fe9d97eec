// The real binary against an HTTP/2 server (nginx in front of the portal): the service requests,
// a download over one connection and a download in ranges over several TCP connections, as libcurl
// offers HTTP/2 to every server that takes it.

#include "nginx.h"
#include "site.h"

#include <fstream>
#include <set>

namespace brenvik::e2e {
namespace {

constexpr std::uint64_t mib = 1 << 20;

class Http2 : public DrsRun {
protected:
    // What nginx serves itself: the files at /files/, or nothing (all goes to the portal).
    enum class Serve { files, nothing };

    Http2() : Http2(Serve::files, segmented()) {}
    Http2(Serve serve, const InstallOptions& options) : DrsRun(options), serve_(serve) {}

    void SetUp() override {
        if (!Nginx::available()) GTEST_SKIP() << "nginx is not installed (scripts/setup installs it)";
        fs::create_directories(served_);
        nginx_.emplace(serve_ == Serve::files ? NginxOptions{served_, portal.base_url(), "16m"}
                                              : NginxOptions{{}, portal.base_url(), ""});
        // The installation trusts the portal's CA; nginx has one of its own.
        std::ofstream bundle(install.data_dir() / "certs" / "ca.pem", std::ios::app);
        bundle << read_file(nginx_->ca_file());
    }

    // Files from 1 MiB up are fetched in ranges.
    static InstallOptions segmented(InstallOptions options = install_options()) {
        options.http_extra += "  segment-min-size: 1048576\n";
        return options;
    }

    // A generated file on disk, served by both nginx (at /files/<id>) and the portal, whose access
    // reply points at nginx.
    FileSpec add_served(const std::string& id, std::uint64_t size) {
        const fs::path file = served_ / id;
        std::ofstream out(file, std::ios::binary);
        const std::string content = portal::generated_content(size, 11);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        out.close();
        FileSpec served;
        served.id = id;
        served.disk_file = file;
        portal.add_fault(Fault::set_member(Route::drs_access, "url", nginx_->base_url() + "/files/" + id + "?sig=x")
                             .for_id(id));
        return add(std::move(served).at("/big/" + id + ".bin"));
    }

    // The service endpoints of the configuration point at nginx too.
    void services_through_nginx() const {
        std::string config = read_file(install.config_file());
        const std::string from = portal.base_url();
        for (auto at = config.find(from); at != std::string::npos; at = config.find(from, at)) {
            config.replace(at, from.size(), nginx_->base_url());
        }
        install.write_config(config);
    }

    static std::vector<NginxRequest> downloads(const std::vector<NginxRequest>& requests, const std::string& id) {
        std::vector<NginxRequest> found;
        for (const auto& r : requests) {
            if (r.uri.rfind("/files/" + id + "?", 0) == 0) found.push_back(r);
        }
        return found;
    }
    // The downloads of `id` once their body bytes add up to `size`.
    std::vector<NginxRequest> downloads(const std::string& id, std::uint64_t size) const {
        return downloads(nginx_->requests_once([&](const std::vector<NginxRequest>& seen) {
                             std::uint64_t bytes = 0;
                             for (const auto& r : downloads(seen, id)) bytes += r.body_bytes;
                             return bytes >= size;
                         }),
                         id);
    }

    Serve serve_;
    portal::TempDir scratch_{"brenvik-served-"};
    fs::path served_ = scratch_.path() / "files";
    std::optional<Nginx> nginx_;
};

// Per-connection caps are why --connections exists: over HTTP/2 too, the ranges go over several
// TCP connections, not as streams of one, and the file is the server's bytes.
TEST_F(Http2, ASegmentedDownloadUsesSeveralConnectionsAndIsByteExact) {
    const FileSpec file = add_served("big", 32 * mib);
    const Result result = run({row(file)}, {"--checksum", "--connections", "4", "--retries", "2"});

    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(contains(result.out, report(file.name, file.id, "Successful")));
    EXPECT_EQ(file_md5(local(file)), portal::md5_of(file));
    EXPECT_TRUE(lacks(result.err, "retry")) << result.err;
    const auto seen = downloads("big", 32 * mib);
    ASSERT_FALSE(seen.empty());
    std::set<std::uint64_t> connections;
    std::uint64_t bytes = 0;
    for (const auto& r : seen) {
        EXPECT_EQ(r.protocol, "HTTP/2.0");
        EXPECT_EQ(r.status, 206) << r.range;
        connections.insert(r.connection);
        bytes += r.body_bytes;
    }
    EXPECT_EQ(bytes, 32 * mib);  // every byte once
    EXPECT_GT(connections.size(), 1u);
    EXPECT_LE(connections.size(), 4u);
}

// The login, the record, the access reply and a whole-file download, all over HTTP/2.
TEST_F(Http2, ServiceRequestsAndAOneConnectionDownloadWork) {
    services_through_nginx();
    const FileSpec file = add_served("one", 3 * mib);
    const Result result = run({row(file)}, {"--checksum", "--connections", "1"});

    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(file_md5(local(file)), portal::md5_of(file));
    const auto seen = nginx_->requests_once(
        [](const std::vector<NginxRequest>& all) { return !downloads(all, "one").empty(); });
    std::set<std::string> kinds;
    for (const auto& r : seen) {
        EXPECT_EQ(r.protocol, "HTTP/2.0") << r.uri;
        EXPECT_EQ(r.status, 200) << r.uri;
        kinds.insert(r.method + " " + r.uri.substr(0, r.uri.find('/', 1)));
    }
    EXPECT_EQ(kinds, (std::set<std::string>{"POST /auth", "GET /drs", "GET /files"})) << seen.size();
    const auto whole = downloads(seen, "one");
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_EQ(whole.front().range, "");
}

// nginx in front of the portal for everything, its signed downloads too: a reply the portal breaks
// off mid-body reaches the client as a reset HTTP/2 stream (RST_STREAM INTERNAL_ERROR).
class Http2Proxy : public Http2 {
protected:
    Http2Proxy() : Http2(Serve::nothing, segmented(quick_retries())) {}

    FileSpec add_proxied(const std::string& id, std::uint64_t size) {
        const FileSpec file = add_generated(id, size);
        const std::string signed_path = portal.download_url(id).substr(portal.base_url().size());
        portal.add_fault(
            Fault::set_member(Route::drs_access, "url", nginx_->base_url() + signed_path).for_id(id));
        return file;
    }
};

// A stream the server resets is a transfer the network broke: retried, over one connection and in
// ranges, and the file is the portal's bytes.
TEST_F(Http2Proxy, AStreamResetMidBodyIsRetried) {
    for (const char* connections : {"1", "8"}) {
        SCOPED_TRACE(connections);
        const FileSpec file = add_proxied(std::string("reset-") + connections, 4 * mib);
        portal.add_fault(Fault::break_after(512 * 1024).for_id(file.id).limit(1));
        const Result result = run({row(file)}, {"--checksum", "--connections", connections, "--retries", "3"});

        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_TRUE(contains(result.out, report(file.name, file.id, "Successful"))) << result.out;
        EXPECT_EQ(file_md5(local(file)), portal::md5_of(file));
        const auto seen = nginx_->requests_once([&](const std::vector<NginxRequest>& all) {
            std::size_t downloads = 0;
            for (const auto& r : all) downloads += r.uri.find("/" + file.id + "?") != std::string::npos;
            return downloads >= 2;
        });
        std::size_t downloads = 0;
        for (const auto& r : seen) {
            if (r.uri.find("/" + file.id + "?") == std::string::npos) continue;
            EXPECT_EQ(r.protocol, "HTTP/2.0");
            ++downloads;
        }
        EXPECT_GE(downloads, 2u);  // the broken one and its retry
    }
}

}  // namespace
}  // namespace brenvik::e2e

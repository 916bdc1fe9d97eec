// drs/profile ga4gh: records as a standard DRS server writes them (optional members absent or
// null, no access methods for a bundle), inline access URLs with their own headers, and methods
// that are not available. The portal's profile, the default, keeps refusing what it always has.

#include "site.h"

#include <nlohmann/json.hpp>

namespace brenvik::e2e {
namespace {

using nlohmann::json;

InstallOptions with_profile(const std::string& profile, const std::string& http_extra = "") {
    InstallOptions options = install_options();
    options.http_extra = http_extra;
    options.extra = "drs:\n  profile: " + profile + "\n";
    return options;
}

// The members a standard record must have, for a file of `size` bytes.
json required_members(std::uint64_t size) {
    return {{"id", "${id}"},
            {"self_uri", "drs://127.0.0.1:${port}/${id}"},
            {"size", size},
            {"created_time", "2024-01-02T03:04:05Z"},
            {"checksums", json::array()}};
}

json by_access_id() { return json::array({{{"type", "https"}, {"access_id", "https-1"}}}); }

json inline_method(json access_url) {
    return json::array({{{"type", "s3"}, {"access_id", "s3-1"}}, {{"type", "https"}, {"access_url", access_url}}});
}

constexpr const char* secret = "s3cr3t token";

class Ga4ghRecords : public DrsRun {
protected:
    explicit Ga4ghRecords(const std::string& profile = "ga4gh", const std::string& http_extra = "")
        : DrsRun(with_profile(profile, http_extra)) {}

    // The object service answers for the one file with `record` (placeholders replaced).
    void serve_record(const json& record) { portal.add_fault(Fault::reply(Route::drs_object, 200, record.dump())); }
    json record(json access_methods) const {
        json r = required_members(portal::size_of(file_));
        r["access_methods"] = std::move(access_methods);
        return r;
    }
    Result run_one() const { return run({row(file_)}, {"--checksum"}); }

    void expect_arrived(const Result& result) const {
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(read_file(local(file_)), *file_.content);
        EXPECT_TRUE(contains(result.out, "Successful"));
    }
    void expect_row_failed(const Result& result, const std::string& message) const {
        EXPECT_EQ(result.status, 1);
        EXPECT_TRUE(contains(result.err, "a.txt (a): ")) << result.err;
        EXPECT_TRUE(contains(result.err, message)) << result.err;
        EXPECT_TRUE(lacks(result.err + result.out, secret));
        EXPECT_TRUE(lacks(result.err + result.out, "sig="));
        EXPECT_FALSE(fs::exists(local(file_)));
    }

    FileSpec file_ = add_text("a", "/s/a.txt");
};

class PortalProfileRecords : public Ga4ghRecords {
protected:
    PortalProfileRecords() : Ga4ghRecords("portal") {}
};

// Only the required members, or the others null: the file arrives as from a full record.
TEST_F(Ga4ghRecords, ARecordWithOnlyTheRequiredMembersIsDownloaded) {
    json nulls = record(by_access_id());
    for (const char* member : {"description", "mime_type", "name", "updated_time"}) nulls[member] = nullptr;
    for (const json& reply : {record(by_access_id()), nulls}) {
        SCOPED_TRACE(reply.dump());
        portal.clear_faults();
        fs::remove_all(output());
        serve_record(reply);
        expect_arrived(run_one());
    }
}

// The portal's own profile still wants all ten members.
TEST_F(PortalProfileRecords, ARecordWithoutTheOptionalMembersIsRefused) {
    serve_record(record(by_access_id()));
    expect_row_failed(run_one(), "member \"description\" is missing");
}

// Members of the wrong kind, and a record with nothing to download.
TEST_F(Ga4ghRecords, AMemberOfTheWrongKindOrNoAccessMethodsFailsTheRow) {
    json wrong_name = record(by_access_id());
    wrong_name["name"] = 5;
    json wrong_methods = record(by_access_id());
    wrong_methods["access_methods"] = "https";
    json wrong_size = record(by_access_id());
    wrong_size["size"] = nullptr;
    const std::pair<json, std::string> cases[] = {
        {wrong_name, "member \"name\" must be text, not number"},
        {wrong_methods, "member \"access_methods\" must be a list, not string"},
        {wrong_size, "member \"size\" is null"},
        {required_members(portal::size_of(file_)), "has no member \"access_methods\" (a bundle?)"},
    };
    for (const auto& [reply, message] : cases) {
        SCOPED_TRACE(message);
        portal.clear_faults();
        serve_record(reply);
        expect_row_failed(run_one(), message);
    }
}

// An inline URL needs no access request; its headers reach the download and nothing else.
TEST_F(Ga4ghRecords, AnInlineAccessUrlIsFetchedWithItsHeadersOnly) {
    const json with_headers = {{"url", "${download_url}"},
                               {"headers", {std::string("X-Storage-Key: ") + secret, "X-Other:  two  words "}}};
    for (const json& access_url : {json{{"url", "${download_url}"}}, with_headers}) {
        SCOPED_TRACE(access_url.dump());
        portal.clear_faults();
        portal.clear_requests();
        fs::remove_all(output());
        serve_record(record(inline_method(access_url)));
        const Result result = run_one();

        expect_arrived(result);
        EXPECT_TRUE(lacks(result.err + result.out, secret));
        EXPECT_EQ(portal.requests(Route::drs_access).size(), 0u);
        const auto files = portal.requests(Route::file);
        ASSERT_EQ(files.size(), 1u);
        const bool sent = access_url.contains("headers");
        EXPECT_EQ(files[0].header("X-Storage-Key"), sent ? std::optional<std::string>(secret) : std::nullopt);
        EXPECT_EQ(files[0].header("X-Other"), sent ? std::optional<std::string>("two  words") : std::nullopt);
        for (const auto& r : portal.requests(Route::drs_object)) EXPECT_FALSE(r.has_header("X-Storage-Key"));
    }
}

// A redirect to another host would hand it the headers: it is refused, the headers unsent.
TEST_F(Ga4ghRecords, AnInlineUrlWithHeadersFollowsNoRedirectToAnotherHost) {
    const json access_url = {{"url", "${download_url}"}, {"headers", {std::string("X-Storage-Key: ") + secret}}};
    serve_record(record(inline_method(access_url)));
    portal.add_fault(Fault::redirect_other_host(Route::file));
    expect_row_failed(run_one(), "refusing a redirect to https://localhost:");
    EXPECT_EQ(portal.requests(Route::file).size(), 1u);  // the first only: none to the other host
}

// The real program with --checksum: the record's sha-256 and md5 checked beside the manifest's MD5,
// or alone for an empty MD5 cell; a disagreement is a mismatch naming the type. The portal's
// profile never reads them.
TEST_F(Ga4ghRecords, TheRecordsChecksumsAreCheckedByTheProgram) {
    const std::string sha = portal::sha256_hex(*file_.content);
    const std::string md5 = portal::md5_of(file_);
    const std::string wrong_sha = portal::sha256_hex("other");
    struct Case {
        const char* name;
        json checksums;
        std::string manifest_md5;
        const char* result;  // the report's "Checksum Validation"
    };
    const Case cases[] = {
        {"sha-256 matches, with the MD5", json::array({{{"type", "sha-256"}, {"checksum", sha}}}), md5, "Successful"},
        {"both match, no MD5 cell", json::array({{{"type", "MD5"}, {"checksum", md5}}, {{"type", "sha256"}, {"checksum", sha}}}),
         "", "Successful"},
        {"sha-256 disagrees", json::array({{{"type", "sha-256"}, {"checksum", wrong_sha}}}), md5, "Error Checksum Mismatch"},
        {"sha-256 disagrees, no MD5 cell", json::array({{{"type", "sha-256"}, {"checksum", wrong_sha}}}), "", "Error Checksum Mismatch"},
        {"neither type, no MD5 cell", json::array({{{"type", "crc32c"}, {"checksum", "abcd"}}}), "", "Error Checksum Mismatch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        portal.clear_faults();
        fs::remove_all(output());
        json reply = record(by_access_id());
        reply["checksums"] = c.checksums;
        serve_record(reply);
        const Result result = run({{file_.id, file_.name, file_.path, c.manifest_md5}}, {"--checksum"});
        EXPECT_TRUE(contains(result.out, report("a.txt", "a", c.result))) << result.out << result.err;
        EXPECT_EQ(result.status, std::string(c.result) == "Successful" ? 0 : 1) << result.err;
        if (contains(c.name, "disagrees")) {
            EXPECT_TRUE(contains(result.err, "sha-256")) << result.err;
        }
    }
}

TEST_F(PortalProfileRecords, TheRecordsChecksumsAreNotRead) {
    json reply = record(by_access_id());
    for (const char* member : {"description", "mime_type", "name", "updated_time"}) reply[member] = "x";
    reply["checksums"] = json::array({{{"type", "sha-256"}, {"checksum", portal::sha256_hex("other")}}});
    serve_record(reply);
    const Result result = run_one();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(contains(result.out, report("a.txt", "a", "Successful")));
}

// "available": false: the file is in cold storage, nothing is asked for.
TEST_F(Ga4ghRecords, AMethodThatIsNotAvailableFailsTheRowAtOnce) {
    json methods = by_access_id();
    methods[0]["available"] = false;
    serve_record(record(methods));
    expect_row_failed(run_one(),
                      "access_methods[0] is not available (\"available\": false): the file must first be "
                      "restored");
    EXPECT_EQ(portal.requests(Route::drs_access).size(), 0u);
    EXPECT_EQ(portal.requests(Route::file).size(), 0u);
}

// Inline URLs and headers that can't be used fail their row, naming the member, showing no secret.
TEST_F(Ga4ghRecords, AnUnusableInlineUrlOrHeaderFailsTheRow) {
    const std::string header = std::string("X-Storage-Key: ") + secret;
    const std::pair<json, std::string> cases[] = {
        {{{"url", "http://127.0.0.1:${port}/files/${id}"}}, "member \"access_url.url\" http://"},
        {{{"url", "${download_url}&x= y"}}, "\"access_url.url\" holds a control character or a space"},
        {{{"url", "${download_url}&" + std::string(9000, 'x')}}, "\"access_url.url\" is longer than 8192 bytes"},
        {{{"href", "${download_url}"}}, "member \"access_url\" has no text member \"url\""},
        {{{"url", "${download_url}"}, {"headers", header}}, "\"access_url.headers\" must be a list of texts"},
        {{{"url", "${download_url}"}, {"headers", {5}}}, "\"access_url.headers\" must be a list of texts"},
        {{{"url", "${download_url}"}, {"headers", {secret}}}, "\"access_url.headers[0]\" is not \"Name: value\""},
        {{{"url", "${download_url}"}, {"headers", {"Host: evil.example"}}}, "\"access_url.headers[0]\" names Host"},
        {{{"url", "${download_url}"}, {"headers", {"X-A: 1", header + "\r\nX-Evil: 1"}}},
         "\"access_url.headers[1]\" holds a control character"},
        {{{"url", "${download_url}"}, {"headers", {"Bad Name: 1"}}}, "\"access_url.headers[0]\" has no usable header"},
        // libcurl takes "Name:" for "leave out the header I set": a reply must not unset the client's.
        {{{"url", "${download_url}"}, {"headers", {"Accept:"}}}, "\"access_url.headers[0]\" has no value"},
        {{{"url", "${download_url}"}, {"headers", {"X-Key:    "}}}, "\"access_url.headers[0]\" has no value"},
        {{{"url", "${download_url}"}, {"headers", {"User-Agent: other"}}}, "names User-Agent, a header the client"},
        {{{"url", "${download_url}"}, {"headers", {"accept-encoding: gzip"}}}, "names accept-encoding, a header"},
        {{{"url", "${download_url}"}, {"headers", {"X-Key: 1", "x-key: 2"}}}, "\"access_url.headers[1]\" names x-key again"},
        {{{"url", "https://user:pw@127.0.0.1:${port}/files/${id}"}}, "\"access_url.url\" https://***@127.0.0.1:"},
    };
    for (const auto& [access_url, message] : cases) {
        SCOPED_TRACE(message);
        portal.clear_faults();
        portal.clear_requests();
        serve_record(record(inline_method(access_url)));
        expect_row_failed(run_one(), message);
        EXPECT_EQ(portal.requests(Route::file).size(), 0u);
    }
}

class Ga4ghSegments : public Ga4ghRecords {
protected:
    Ga4ghSegments() : Ga4ghRecords("ga4gh", "  segment-min-size: 1000\n") {}
};

// Ranged connections would go without the inline URL's headers: such a file comes over one, whole.
TEST_F(Ga4ghSegments, AnInlineUrlWithHeadersIsFetchedOverOneConnection) {
    const FileSpec big = add_generated("big", 100000);
    const json access_url = {{"url", "${download_url}"}, {"headers", {std::string("X-Storage-Key: ") + secret}}};
    portal.add_fault(Fault::set_member(Route::drs_object, "access_methods", inline_method(access_url)));
    const Result result = run({row(big)}, {"--checksum", "--connections", "4"});

    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(read_file(local(big)), portal::generated_content(100000, 7));
    const auto files = portal.requests(Route::file);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].header("X-Storage-Key"), std::optional<std::string>(secret));
    EXPECT_FALSE(files[0].has_header("Range"));
}

class Ga4ghBulk : public Ga4ghRecords {
protected:
    Ga4ghBulk() : Ga4ghRecords("ga4gh\n  bulk-size: 10") {}
};

// Records that came in a bulk reply: one not available and one inline need no access request,
// bulk or single; the first still fails, the second arrives.
TEST_F(Ga4ghBulk, NoAccessRequestIsMadeForAMethodNotAvailableOrInline) {
    const FileSpec inline_file = add_text("b", "/s/b.txt");
    json cold = by_access_id();
    cold[0]["available"] = false;
    portal.add_fault(Fault::set_member(Route::drs_object, "access_methods", cold).for_id("a"));
    portal.add_fault(Fault::set_member(Route::drs_object, "access_methods", inline_method({{"url", "${download_url}"}}))
                         .for_id("b"));
    const Result result = run({row(file_), row(inline_file)}, {"--checksum"});

    expect_row_failed(result, "the file must first be restored");
    EXPECT_EQ(read_file(local(inline_file)), *inline_file.content);
    EXPECT_EQ(portal.requests(Route::drs_bulk_access).size(), 0u);
    EXPECT_EQ(portal.requests(Route::drs_access).size(), 0u);
    EXPECT_GE(portal.requests(Route::drs_bulk_object).size(), 1u);  // the records came in bulk
}

}  // namespace
}  // namespace brenvik::e2e

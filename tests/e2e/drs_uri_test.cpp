// drs/profile ga4gh: manifests of drs:// identifiers. A hostname-based URI names its DRS server, a
// compact one is found through drs/prefixes; the test portal's second origin (localhost instead of
// 127.0.0.1, the standard path /ga4gh/drs/v1/objects) plays another DRS server that wants no
// token. The access token goes to the configured endpoint's origin and to drs/token-origins only,
// whatever the manifest names.

#include "site.h"

#include <map>
#include <nlohmann/json.hpp>
#include <set>

namespace brenvik::e2e {
namespace {

using nlohmann::json;

class DrsUris : public DrsRun {
protected:
    DrsUris() : DrsRun(quick_retries()) { configure(); }

    // ga4gh, the prefixes "other" (the second server) and "own" (the configured one), and `more`.
    void configure(const std::string& more = "") const {
        portal::ClientConfig config;
        config.ca_file = "certs/ca.pem";
        config.stall_timeout = 2;
        config.http_extra = "  retry-delay: 0.02\n  retry-max-delay: 0.05\n";
        config.extra = "drs:\n  profile: ga4gh\n  prefixes:\n    other: \"" + other_server() +
                       "/{id}\"\n    own: \"" + portal.drs_endpoint() + "/{id}\"\n" + more;
        install.write_config(portal::client_config_yaml(portal, config));
    }
    std::string other_authority() const { return "localhost:" + std::to_string(portal.port()); }
    std::string other_server() const { return "https://" + other_authority() + "/ga4gh/drs/v1/objects"; }
    // drs://localhost:PORT/<id>
    std::string on_other(const std::string& id) const { return "drs://" + other_authority() + "/" + id; }

    static Row row_as(const std::string& identifier, const FileSpec& file) {
        Row r = row(file);
        r[0] = identifier;
        return r;
    }
    bool on_other_host(const portal::RecordedRequest& r) const {
        return r.header("Host").value_or("").rfind("localhost:", 0) == 0;
    }
    // The service requests (records, access, bulk) that went to the second server, and to the first.
    std::vector<portal::RecordedRequest> service_requests(bool other) const {
        std::vector<portal::RecordedRequest> found;
        for (auto& r : portal.requests()) {
            const bool service = r.route != Route::file && r.route != Route::login && r.route != Route::other;
            if (service && on_other_host(r) == other) found.push_back(std::move(r));
        }
        return found;
    }
    void expect_arrived(const Result& result, const std::vector<FileSpec>& files) const {
        EXPECT_EQ(result.status, 0) << result.err;
        for (const FileSpec& file : files) EXPECT_EQ(read_file(local(file)), *file.content) << file.id;
    }
    void expect_no_token_on_other_server() const {
        const auto other = service_requests(true);
        EXPECT_FALSE(other.empty());
        for (const auto& r : other) {
            EXPECT_FALSE(r.has_header("Authorization")) << r.target;
            EXPECT_EQ(r.path.rfind("/ga4gh/drs/v1/objects", 0), 0u) << r.target;
        }
    }
};

// Hostname-based and compact identifiers beside a bare one: each record comes from the server its
// identifier names, the token only to the configured one.
TEST_F(DrsUris, EachIdentifierIsAskedOfItsServerAndOnlyTheConfiguredOneSeesTheToken) {
    const FileSpec a = add_text("a-1", "/u/a-1.txt");
    const FileSpec b = add_text("b", "/u/b.txt");
    const FileSpec c = add_text("c", "/u/c.txt");
    const FileSpec d = add_text("d", "/u/d.txt");
    const FileSpec e = add_text("e", "/u/e.txt");
    const Result result = run({row_as(on_other("a%2D1"), a), row_as("drs://other:b", b),
                               row_as("drs://ebi/OTHER:c", c), row_as("drs://own:d", d), row(e)},
                              {"--checksum"});
    expect_arrived(result, {a, b, c, d, e});
    expect_no_token_on_other_server();
    std::set<std::string> other_ids, own_ids;
    for (const auto& r : service_requests(true)) other_ids.insert(r.id);
    for (const auto& r : service_requests(false)) {
        own_ids.insert(r.id);
        EXPECT_TRUE(r.has_header("Authorization")) << r.target;
    }
    EXPECT_EQ(other_ids, (std::set<std::string>{"a-1", "b", "c"}));
    EXPECT_EQ(own_ids, (std::set<std::string>{"d", "e"}));
}

// A server listed in drs/token-origins gets the token too.
TEST_F(DrsUris, AListedOriginGetsTheToken) {
    configure("  token-origins:\n    - \"https://" + other_authority() + "\"\n");
    const FileSpec a = add_text("a", "/u/a.txt");
    expect_arrived(run({row_as(on_other("a"), a)}, {"--checksum"}), {a});
    const auto other = service_requests(true);
    ASSERT_EQ(other.size(), 2u);
    for (const auto& r : other) EXPECT_TRUE(r.has_header("Authorization")) << r.target;
}

// A faulty URI fails its own row before any request, naming its fault and no secret; the others
// arrive.
TEST_F(DrsUris, AFaultyUriFailsItsRowAlone) {
    const FileSpec good = add_text("g", "/u/g.txt");
    const FileSpec other = add_text("o", "/u/o.txt");
    const std::pair<std::string, const char*> cases[] = {
        {"drs://" + other_authority() + "/", "has an empty id"},
        {"drs://user:hunter2@" + other_authority() + "/o", "holds user-info"},
        {on_other("o?x=1"), "has a query or fragment"},
        {"drs://localhost:99999/o", "port out of range"},
        {on_other("a%2Fo"), "can't be used in a URL path once decoded"},
        {"drs://other:", "has no accession"},
        {"drs://nowhere:o", "has the prefix 'nowhere', which drs/prefixes does not list"},
    };
    std::vector<Row> rows{row(good)};
    for (const auto& [identifier, problem] : cases) rows.push_back(row_as(identifier, other));
    rows.push_back(row_as("drs://alice:hunter2@provider.example/other:o", other));  // user-info before a prefix
    rows.push_back(row_as(on_other("o?tok=s3cretQ"), other));
    const Result result = run(rows, {"--checksum", "--results", "results.tsv"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(read_file(local(good)), *good.content);
    for (const auto& [identifier, problem] : cases) EXPECT_TRUE(contains(result.err, problem)) << problem;
    EXPECT_TRUE(contains(result.err, "o.txt (drs://***@" + other_authority() + "/o): the DRS URI 'drs://***@" +
                                         other_authority() + "/o' holds user-info"))
        << result.err;
    EXPECT_TRUE(contains(result.err, "o.txt (drs://***@provider.example/other:o): the DRS URI "
                                     "'drs://***@provider.example/other:o' holds user-info"))
        << result.err;
    // Neither a failure line nor the results file shows user-info or a query.
    const std::string results = read_file(install.work_dir() / "results.tsv");
    for (const char* secret : {"hunter2", "s3cretQ"}) {
        EXPECT_TRUE(lacks(result.out + result.err, secret)) << secret;
        EXPECT_TRUE(lacks(results, secret)) << secret;
    }
    EXPECT_TRUE(service_requests(true).empty());
    EXPECT_TRUE(requests_for("o").empty());
}

// The portal's profile knows no DRS URIs: the identifier is refused as it always was.
TEST_F(DrsUris, ThePortalsProfileRefusesAUriAsAnIdentifier) {
    portal::ClientConfig config;
    config.ca_file = "certs/ca.pem";
    install.write_config(portal::client_config_yaml(portal, config));
    const FileSpec a = add_text("a", "/u/a.txt");
    const Result result = run({row_as(on_other("a"), a), row_as("drs://alice:PWSECRET@" + other_authority() + "/a", a),
                               row_as(on_other("a?sig=SIGSECRET"), a)},
                              {"--checksum", "--results", "results.tsv"});
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(contains(result.err, "can't be used in a URL path")) << result.err;
    EXPECT_TRUE(contains(result.err, "the DRS identifier 'drs://***@" + other_authority() + "/a' can't be used"))
        << result.err;
    EXPECT_EQ(portal.count(Route::drs_object), 0u);
    const std::string results = read_file(install.work_dir() / "results.tsv");
    for (const char* secret : {"PWSECRET", "SIGSECRET"}) {
        EXPECT_TRUE(lacks(result.err + result.out, secret)) << secret;
        EXPECT_TRUE(lacks(results, secret)) << secret;
    }
}

// Bulk requests go to one server at a time: the second server's ids in its own requests, with no
// token; the configured server's with it.
TEST_F(DrsUris, BulkRequestsGoToOneServerAtATime) {
    configure("  bulk-size: 10\n");
    std::vector<Row> rows;
    std::vector<FileSpec> files;
    for (int i = 0; i < 24; ++i) {
        const FileSpec f = add_text("f" + std::to_string(i), "/u/f" + std::to_string(i) + ".txt");
        files.push_back(f);
        rows.push_back(i % 2 ? row_as(on_other(f.id), f) : row(f));
    }
    const Result result = run(rows, {"--checksum", "--processes", "1"});
    expect_arrived(result, files);
    EXPECT_EQ(portal.count(Route::drs_object), 0u) << result.err;
    EXPECT_EQ(portal.count(Route::drs_access), 0u);
    std::map<bool, std::set<std::string>> ids;
    for (const Route route : {Route::drs_bulk_object, Route::drs_bulk_access}) {
        for (const auto& r : portal.requests(route)) {
            const bool other = on_other_host(r);
            EXPECT_EQ(r.has_header("Authorization"), !other) << r.target;
            const json body = json::parse(r.body);
            for (const json& item : body.begin().value()) {
                ids[other].insert(item.is_string() ? item.get<std::string>() : item["bulk_object_id"].get<std::string>());
            }
        }
    }
    std::map<bool, std::set<std::string>> expected;
    for (std::size_t i = 0; i < files.size(); ++i) expected[i % 2 == 1].insert(files[i].id);
    EXPECT_EQ(ids, expected);
    EXPECT_LT(portal.count(Route::drs_bulk_object), files.size());  // some requests asked for several
}

// A bulk refusal from another server names that server, not the configured one.
TEST_F(DrsUris, ABulkRefusalNamesTheServerThatRefused) {
    configure("  bulk-size: 10\n");
    const FileSpec a = add_text("a", "/u/a.txt");
    portal.add_fault(Fault::reply(Route::drs_object, 503, "{}").for_id("a"));
    const Result result = run({row_as(on_other("a"), a)}, {"--checksum", "--retries", "1"});
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(contains(result.err, "a.txt (" + on_other("a") + "): " + other_server() + " (bulk, DRS object '"))
        << result.err;
    EXPECT_TRUE(lacks(result.err, portal.drs_endpoint())) << result.err;
}

// A bulk request answered 202 is asked again after its wait; the rows then run from its answers.
TEST_F(DrsUris, ABulkRequestAnswered202IsAskedAgain) {
    configure("  bulk-size: 10\n");
    const FileSpec a = add_text("a", "/u/a.txt");
    const FileSpec b = add_text("b", "/u/b.txt");
    portal.add_fault(Fault::reply(Route::drs_bulk_object, 202, R"({"msg":"staging"})").limit(2));
    const Result result = run({row(a), row(b)}, {"--checksum", "--processes", "1"});
    expect_arrived(result, {a, b});
    EXPECT_TRUE(contains(result.err, "DRS objects: the file is being prepared (202 Accepted to the bulk DRS object "
                                     "request); asking again in 0.1 s (2 of 30)"))
        << result.err;
    std::size_t accepted = 0;
    for (const auto& r : portal.requests(Route::drs_bulk_object)) accepted += r.status == 202 ? 1 : 0;
    EXPECT_EQ(accepted, 2u);
    EXPECT_EQ(portal.count(Route::drs_object), 0u);
}

// An object that a bulk reply lists as unresolved with 202 is being prepared: its row asks on its
// own and waits for it; the profile of the portal takes that error_code for no refusal at all.
TEST_F(DrsUris, AnObjectABulkReplyGives202IsWaitedForByItsRow) {
    configure("  bulk-size: 10\n");
    std::vector<FileSpec> files;
    for (int i = 0; i < 4; ++i) files.push_back(add_text("p" + std::to_string(i), "/u/p" + std::to_string(i) + ".txt"));
    portal.add_fault(Fault::reply(Route::drs_object, 202, R"({"msg":"staging"})").for_id("p1").limit(2));
    std::vector<Row> rows;
    for (const FileSpec& f : files) rows.push_back(row(f));
    const Result result = run(rows, {"--checksum", "--processes", "1"});
    expect_arrived(result, files);
    EXPECT_TRUE(contains(result.err, "DRS object 'p1': the file is being prepared (202 Accepted to the DRS object "
                                     "request)"))
        << result.err;
    EXPECT_TRUE(lacks(result.err, "error_code")) << result.err;
    std::size_t single = 0;
    for (const auto& r : portal.requests(Route::drs_object)) {
        EXPECT_EQ(r.id, "p1");
        ++single;
    }
    EXPECT_EQ(single, 2u);  // one 202, then the record
}

}  // namespace
}  // namespace brenvik::e2e

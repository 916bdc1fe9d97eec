// drs/bulk-size: the records and download URLs of many rows asked for in bulk requests. A bulk run
// ends as a run of single requests does, row for row; a run without the key sends exactly the
// single requests; hostile or refused bulk replies fail only the rows they concern, or leave them
// to their own requests.

#include "site.h"

#include <csignal>
#include <map>
#include <nlohmann/json.hpp>

namespace brenvik::e2e {
namespace {

using nlohmann::json;

// The installation's configuration, with drs/bulk-size `size` (0: the key left out).
std::string config_with_bulk(const portal::Portal& portal, unsigned size, long stall_timeout = 2) {
    portal::ClientConfig config;
    config.ca_file = "certs/ca.pem";
    config.stall_timeout = stall_timeout;
    config.http_extra = "  retry-delay: 0.02\n  retry-max-delay: 0.05\n";
    if (size > 0) config.extra = "drs:\n  bulk-size: " + std::to_string(size) + "\n";
    return portal::client_config_yaml(portal, config);
}

// A results file without its "seconds" column, which no two runs share.
std::string without_seconds(const std::string& results) {
    std::string kept;
    for (const std::string& line : lines(results)) {
        std::vector<std::string> cells;
        for (std::size_t at = 0;;) {
            const std::size_t tab = line.find('\t', at);
            cells.push_back(line.substr(at, tab - at));
            if (tab == std::string::npos) break;
            at = tab + 1;
        }
        if (cells.size() > 7) cells.erase(cells.begin() + 7);
        for (std::size_t i = 0; i < cells.size(); ++i) kept += (i ? "\t" : "") + cells[i];
        kept += "\n";
    }
    return kept;
}

class Bulk : public DrsRun {
protected:
    explicit Bulk(portal::PortalOptions options = {}) : DrsRun(quick_retries(), std::move(options)) { use_bulk(10); }

    void use_bulk(unsigned size) const { install.write_config(config_with_bulk(portal, size)); }

    // A record as the portal gives it, for bulk replies that tests write themselves.
    json record(const FileSpec& file) const {
        return {{"id", file.id},
                {"description", "d"},
                {"created_time", "2024-01-02T03:04:05Z"},
                {"mime_type", "text/plain"},
                {"name", file.name},
                {"size", portal::size_of(file)},
                {"updated_time", "2024-01-02T03:04:05Z"},
                {"checksums", json::array()},
                {"self_uri", "drs://x/" + file.id},
                {"access_methods", json::array({{{"type", "https"}, {"access_id", "https-1"}}})}};
    }

    std::size_t bulk_requests(Route route, int status) const {
        std::size_t n = 0;
        for (const auto& r : portal.requests(route)) n += r.status == status ? 1 : 0;
        return n;
    }

    // Every file arrived with its content.
    void expect_arrived(const std::vector<FileSpec>& files) const {
        for (const auto& file : files) EXPECT_EQ(read_file(local(file)), *file.content) << file.id;
    }
};

// A run whose rows meet every kind of ending: fetched, refused by the object or the access
// service, unknown, a record that does not check out, a checksum mismatch. With and without bulk
// requests: the same standard output and error, byte for byte, the same files and results file;
// without the key not one bulk request, with it no single request but for the rows that need one.
TEST_F(Bulk, ARunWithAndWithoutBulkEndsTheSameRowForRow) {
    std::vector<FileSpec> files = add_texts(14);
    const auto add_faults = [this] {
        portal.add_fault(Fault::reply(Route::drs_object, 403, R"({"error": "forbidden"})").for_id("f3"));
        portal.add_fault(Fault::reply(Route::drs_access, 410, R"({"error": "gone"})").for_id("f5"));
        portal.add_fault(Fault::set_member(Route::drs_object, "size", "12a").for_id("f7"));
    };
    std::vector<Row> rows;
    for (const auto& file : files) rows.push_back(row(file));
    rows[11][3] = std::string(32, '0');                                                  // a checksum mismatch
    rows.insert(rows.begin() + 6, Row{"nosuch", "nosuch.txt", "/s0/d/nosuch.txt", ""});  // unknown
    const std::vector<std::string> extra{"--processes", "1", "--checksum", "--results", "results.tsv"};

    std::map<unsigned, Result> results;
    std::map<unsigned, std::string> results_files;
    std::map<unsigned, std::set<std::string>> trees;
    for (const unsigned size : {0u, 10u}) {
        SCOPED_TRACE("bulk-size " + std::to_string(size));
        use_bulk(size);
        fs::remove_all(output());
        portal.clear_requests();
        portal.clear_faults();
        add_faults();
        results[size] = run(rows, extra);
        results_files[size] = without_seconds(read_file(install.work_dir() / "results.tsv"));
        trees[size] = tree(output());
        const bool bulk = size > 0;
        EXPECT_EQ(portal.count(Route::drs_bulk_object) > 0, bulk);
        EXPECT_EQ(portal.count(Route::drs_bulk_access) > 0, bulk);
        // In bulk, no single request at all.
        EXPECT_EQ(portal.count(Route::drs_object), bulk ? 0u : rows.size());
        EXPECT_EQ(portal.count(Route::drs_access), bulk ? 0u : rows.size() - 3);  // refused, unknown, bad record
        EXPECT_EQ(portal.count(Route::file), rows.size() - 4);                    // and the refused URL
        for (const auto& r : portal.requests(Route::drs_bulk_object)) expect_bearer_headers(r, portal.access_token());
        for (const auto& r : portal.requests(Route::drs_bulk_access)) expect_bearer_headers(r, portal.access_token());
    }
    EXPECT_EQ(results[10].status, 1);
    EXPECT_EQ(results[10].out, results[0].out);
    EXPECT_EQ(results[10].err, results[0].err);
    EXPECT_EQ(results_files[10], results_files[0]);
    EXPECT_EQ(trees[10], trees[0]);
    EXPECT_TRUE(contains(results[10].out, "<Response [403]>\n"));
    EXPECT_TRUE(contains(results[10].out, "<Response [404]>\n"));
    EXPECT_TRUE(contains(results[10].out, "<Response [410]>\n"));
    EXPECT_TRUE(contains(results[10].err, "5 of 15 files failed"));
    // Each bulk request of records asks for its batch's rows from the row being run on.
    const auto first = json::parse(portal.requests(Route::drs_bulk_object).front().body);
    EXPECT_EQ(first, json({{"bulk_object_ids", {"f0", "f1", "f2", "f3"}}}));  // batches of 4
    const auto access = json::parse(portal.requests(Route::drs_bulk_access).front().body);
    EXPECT_EQ(access["bulk_object_access_ids"][0], json({{"bulk_object_id", "f0"}, {"bulk_access_ids", {"https-1"}}}));
}

// A service whose limit is below drs/bulk-size answers 413: the request is asked for again in
// halves until it fits, and later requests keep the smaller size.
TEST(BulkLimit, A413HalvesTheRequestUntilItFits) {
    portal::PortalOptions options;
    options.bulk_limit = 3;
    Site site(options, quick_retries());
    site.install.write_config(config_with_bulk(site.portal, 10));
    const std::vector<FileSpec> files = site.add_texts(40);  // one worker: batches of 10
    const Result r = site.run(site.manifest(files), {"--processes", "1"});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const auto& file : files) EXPECT_EQ(read_file(site.local(file)), *file.content) << file.id;
    EXPECT_EQ(site.portal.count(Route::drs_object), 0u);
    EXPECT_EQ(site.portal.count(Route::drs_access), 0u);
    std::size_t refused = 0;
    for (const Route route : {Route::drs_bulk_object, Route::drs_bulk_access}) {
        for (const auto& request : site.portal.requests(route)) {
            const json body = json::parse(request.body);
            const std::size_t ids = body.begin()->size();
            if (request.status == 413) {
                ++refused;
                EXPECT_GT(ids, 3u);
            } else {
                EXPECT_EQ(request.status, 200);
                EXPECT_LE(ids, 3u);
            }
        }
    }
    EXPECT_EQ(refused, 2u);  // 10 ids, then 5, then 2 from then on
    EXPECT_TRUE(lacks(r.err, "bulk"));
}

// A service without a bulk interface: the run says so once and asks for each object on its own.
TEST(BulkAbsent, AServiceWithoutBulkGetsSingleRequestsAndOneLine) {
    for (const int status : {400, 404, 405, 501}) {
        SCOPED_TRACE(status);
        portal::PortalOptions options;
        options.no_bulk_status = status;
        Site site(options, quick_retries());
        site.install.write_config(config_with_bulk(site.portal, 200));
        const std::vector<FileSpec> files = site.add_texts(24);
        const Result r = site.run(site.manifest(files), {"--processes", "3"});
        EXPECT_EQ(r.status, 0) << r.err;
        for (const auto& file : files) EXPECT_EQ(read_file(site.local(file)), *file.content) << file.id;
        EXPECT_EQ(occurrences(r.err, "has no bulk interface"), 1u) << r.err;
        EXPECT_TRUE(contains(r.err, "the bulk DRS object request was refused with HTTP status " +
                                        std::to_string(status) + "); asking for each object on its own\n"));
        EXPECT_EQ(site.portal.count(Route::drs_object), files.size());
        EXPECT_EQ(site.portal.count(Route::drs_access), files.size());
        EXPECT_LE(site.portal.count(Route::drs_bulk_object), 3u);  // at most the first of each worker
        EXPECT_LE(site.portal.count(Route::drs_bulk_access), 3u);
        EXPECT_EQ(lines(r.out).back(), "Finished the Download Process");
    }
}

// A service with bulk records and no bulk download URLs: the records come in bulk, the URLs one
// by one, and the run says so once.
TEST(BulkAbsent, AServiceWithoutBulkUrlsGetsTheirRequestsOneByOne) {
    Site site({}, quick_retries());
    site.install.write_config(config_with_bulk(site.portal, 200));
    site.portal.add_fault(Fault::reply(Route::drs_bulk_access, 405, R"({"error": "no"})"));
    const std::vector<FileSpec> files = site.add_texts(24);
    const Result r = site.run(site.manifest(files), {"--processes", "3"});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const auto& file : files) EXPECT_EQ(read_file(site.local(file)), *file.content) << file.id;
    EXPECT_EQ(occurrences(r.err, "has no bulk interface"), 1u) << r.err;
    EXPECT_TRUE(contains(r.err, "/access: the bulk access request was refused with HTTP status 405)"));
    EXPECT_EQ(site.portal.count(Route::drs_object), 0u);
    EXPECT_EQ(site.portal.count(Route::drs_access), files.size());
    EXPECT_LE(site.portal.count(Route::drs_bulk_access), 3u);
}

// A signed URL from a bulk reply that has expired is replaced by the row's own access request.
TEST_F(Bulk, AnExpiredSignedUrlFromABulkReplyIsAskedForAgainByItsRowAlone) {
    const std::vector<FileSpec> files = add_texts(12);
    std::vector<Row> rows;
    for (const auto& file : files) rows.push_back(row(file));
    // A URL from a bulk reply was asked for before the rows ahead of it were fetched: one that has
    // expired is replaced by the row's own, as it would have asked without bulk requests, whatever
    // --retries says; an expired URL of its own then follows the retry rules.
    const struct {
        const char* what;
        int expired;  // replies to f4's downloads that say its URL expired
        const char* retries;
        bool retry_line;
    } cases[] = {{"the bulk URL expired", 1, "0", false}, {"then its own too", 2, "1", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(output());
        portal.clear_requests();
        portal.clear_faults();
        portal.add_fault(Fault::expired_url().for_id("f4").limit(c.expired));
        const Result r = run(rows, {"--processes", "1", "--retries", c.retries});
        EXPECT_EQ(r.status, 0) << r.err;
        expect_arrived(files);
        EXPECT_EQ(contains(r.err, "f4.txt (f4): download of '"), c.retry_line) << r.err;
        EXPECT_EQ(contains(r.err, "asking for a new download URL (1 of 5)"), c.retry_line) << r.err;
        const auto singles = portal.requests(Route::drs_access);
        ASSERT_EQ(singles.size(), static_cast<std::size_t>(c.expired));
        for (const auto& single : singles) EXPECT_EQ(single.id, "f4");
        EXPECT_EQ(portal.count(Route::drs_object), 0u);
        EXPECT_EQ(downloads("f4").size(), static_cast<std::size_t>(c.expired) + 1);
    }
}

// A bulk request refused for a time is asked for again in bulk under the row rules: a 401 after a
// new login, a 503 after the wait its Retry-After asks for.
TEST_F(Bulk, ABulkRequestRefusedForATimeIsAskedAgainInBulk) {
    const std::vector<FileSpec> files = add_texts(8);
    struct Case {
        Fault fault;
        std::string line;
        std::size_t logins;
    };
    const Case cases[] = {
        {Fault::reply(Route::drs_bulk_object, 401, R"({"error": "expired"})").limit(1),
         "bulk request for 2 DRS objects: " + portal.drs_endpoint() +
             ": the bulk DRS object request was refused with HTTP status 401; logging in again\n",
         2},
        {Fault::reply(Route::drs_bulk_access, 503, R"({"error": "busy"})").with_header("Retry-After", "0").limit(1),
         "bulk request for 2 DRS objects: " + portal.drs_endpoint() +
             "/access: the bulk access request was refused with HTTP status 503; retry 1 of 2 in 0.0 s\n",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        fs::remove_all(output());
        portal.clear_requests();
        portal.clear_faults();
        portal.add_fault(c.fault);
        std::vector<Row> rows;
        for (const auto& file : files) rows.push_back(row(file));
        const Result r = run(rows, {"--processes", "1", "--retries", "2"});
        EXPECT_EQ(r.status, 0) << r.err;
        expect_arrived(files);
        EXPECT_TRUE(contains(r.err, c.line));
        EXPECT_EQ(portal.count(Route::login), c.logins);
        EXPECT_EQ(portal.count(Route::drs_object), 0u);
        EXPECT_EQ(portal.count(Route::drs_access), 0u);
    }
}

// Hostile bulk replies, to the first bulk request of records (rows f0, f1, f2) or of URLs: the
// rows they concern fail naming what was wrong, the other rows arrive, and nothing of one row's
// part of a reply goes to another row.
TEST_F(Bulk, HostileBulkRepliesFailOnlyTheRowsTheyConcern) {
    const std::vector<FileSpec> files = add_texts(12);  // one worker: batches of 3
    const json a = record(files[0]), b = record(files[1]), c = record(files[2]);
    json a_as_b = a;
    a_as_b["id"] = "f1";
    json bad_size = a;
    bad_size["size"] = "12a";
    const auto records = [](json resolved, json unresolved = json::array()) {
        return json{{"resolved_drs_object", std::move(resolved)}, {"unresolved_drs_objects", std::move(unresolved)}}
            .dump();
    };
    const auto url = [&](const std::string& id, const std::string& u) {
        return json{{"drs_object_id", id}, {"drs_access_id", "https-1"}, {"url", u}, {"headers", json::array()}};
    };
    const std::string drs = portal.drs_endpoint();
    struct Case {
        const char* name;
        Route route;
        std::string body;
        std::map<std::string, std::string> failed;  // id: what its failure line holds
    };
    const std::string not_json = ": the bulk DRS object reply is not JSON";
    const std::vector<Case> cases = {
        {"not JSON",
         Route::drs_bulk_object,
         "<html>busy</html>",
         {{"f0", drs + not_json}, {"f1", drs + not_json}, {"f2", drs + not_json}}},
        {"too deep",
         Route::drs_bulk_object,
         std::string(300, '[') + std::string(300, ']'),
         {{"f0", "nests deeper than 256 levels"}, {"f1", "nests deeper"}, {"f2", "nests deeper"}}},
        {"not of the bulk shape",
         Route::drs_bulk_object,
         R"({"resolved_drs_object": {"f0": 1}})",
         {{"f0", "member \"resolved_drs_object\" is not a list"}, {"f1", "is not a list"}, {"f2", "is not a list"}}},
        {"an id twice",
         Route::drs_bulk_object,
         records({a, b, a, c}),
         {{"f0", drs + ": the bulk DRS object reply gives DRS object 'f0' more than once"}}},
        {"resolved and unresolved",
         Route::drs_bulk_object,
         records({a, b, c}, json::array({{{"error_code", 404}, {"object_ids", {"f1"}}}})),
         {{"f1", "gives DRS object 'f1' more than once"}}},
        {"ids omitted",
         Route::drs_bulk_object,
         records({b}),
         {{"f0", drs + ": the bulk DRS object reply does not mention DRS object 'f0'"},
          {"f2", "does not mention DRS object 'f2'"}}},
        {"ids not asked for, and a record whose id is another's",
         Route::drs_bulk_object,
         records({a_as_b, record(files[5]), record(files[9]), c}),
         {{"f0", "does not mention DRS object 'f0'"}}},
        {"a record that does not check out", Route::drs_bulk_object, records({bad_size, b, c}), {{"f0", "size"}}},
        {"an error_code that is no status",
         Route::drs_bulk_object,
         records({b, c}, json::array({{{"error_code", "soon"}, {"object_ids", {"f0"}}}})),
         {{"f0", "gives DRS object 'f0' an error_code that is not an HTTP error status"}}},
        {"a URL that is not https",
         Route::drs_bulk_access,
         json{{"resolved_drs_object_access_urls",
               {url("f0", "http://127.0.0.1/x"), url("f1", portal.download_url("f1")),
                url("f2", portal.download_url("f2"))}}}
             .dump(),
         {{"f0", drs + "/access (bulk, DRS object 'f0'): the download URL http://127.0.0.1/x is not https"}}},
        {"a URL under another object's id",
         Route::drs_bulk_access,
         json{{"resolved_drs_object_access_urls",
               {url("f1", portal.download_url("f0")), url("f1", portal.download_url("f1")),
                url("f2", portal.download_url("f2"))}}}
             .dump(),
         {{"f0", "does not mention DRS object 'f0'"}, {"f1", "more than once"}}},
    };
    std::vector<Row> rows;
    for (const auto& file : files) rows.push_back(row(file));
    for (const Case& one : cases) {
        SCOPED_TRACE(one.name);
        fs::remove_all(output());
        portal.clear_requests();
        portal.clear_faults();
        portal.add_fault(Fault::reply(one.route, 200, one.body).limit(1));
        const Result r = run(rows, {"--processes", "1", "--checksum"});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.err, std::to_string(one.failed.size()) + " of 12 files failed\n"));
        for (const auto& file : files) {
            const auto failed = one.failed.find(file.id);
            if (failed == one.failed.end()) {
                EXPECT_EQ(read_file(local(file)), *file.content) << file.id;
                EXPECT_TRUE(contains(r.out, report(file.name, file.id, "Successful")));
            } else {
                EXPECT_TRUE(contains(failure_line(r.err, file.name, file.id), failed->second)) << r.err;
                EXPECT_FALSE(fs::exists(local(file))) << file.id;
            }
        }
        // Not asked for, so never fetched on a reply's word: f5 and f9 once each, by their own rows.
        EXPECT_EQ(downloads("f5").size(), 1u);
        EXPECT_EQ(downloads("f9").size(), 1u);
        EXPECT_EQ(portal.count(Route::drs_object), 0u);  // a faulty answer is no reason to ask again
    }
}

// A bulk reply past the bound of every reply (16 MiB) is not read: its rows ask on their own.
TEST_F(Bulk, ABulkReplyPastTheSizeBoundLeavesItsRowsToTheirOwnRequests) {
    const std::vector<FileSpec> files = add_texts(8);  // one worker: batches of 2
    portal.add_fault(Fault::reply(Route::drs_bulk_object, 200, std::string(17 << 20, ' ')).limit(1));
    std::vector<Row> rows;
    for (const auto& file : files) rows.push_back(row(file));
    const Result r = run(rows, {"--processes", "1"});
    EXPECT_EQ(r.status, 0) << r.err;
    expect_arrived(files);
    const auto singles = portal.requests(Route::drs_object);
    ASSERT_EQ(singles.size(), 2u);
    EXPECT_EQ(singles[0].id, "f0");
    EXPECT_EQ(singles[1].id, "f1");
    EXPECT_EQ(portal.count(Route::drs_access), 0u);  // the URLs came in bulk all the same
}

// A worker killed in the middle of a bulk batch: its row runs again on the replacement, which asks
// for the rest of the batch in bulk; nothing is lost.
TEST(BulkKill, AWorkerKilledMidBatchLosesNothing) {
    InstallOptions patient;
    patient.stall_timeout = 60;
    Site site({}, patient);
    site.install.write_config(config_with_bulk(site.portal, 10, 60));  // only the portal ends the stall
    std::vector<FileSpec> files;
    for (int i = 0; i < 8; ++i) files.push_back(site.add_generated("g" + std::to_string(i), 100000));
    constexpr std::uint64_t arrived = 1000;
    site.portal.add_fault(Fault::stall_after(arrived, 60).for_id("g1").limit(1));
    // One worker, eight rows: batches of two; g1 is the second row of the first.
    Process cli =
        site.install.start(site.args(site.manifest(files), {"--processes", "1", "--retries", "1", "--checksum"}));
    const fs::path part = site.local(files[1]).string() + ".part";
    ASSERT_TRUE(eventually([&] { return fs::exists(part) && fs::file_size(part) == arrived; }));
    const std::vector<pid_t> workers = live_descendants(cli.pid());
    ASSERT_EQ(workers.size(), 1u);

    ::kill(workers.front(), SIGKILL);
    const Result r = cli.wait(60s);

    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "g1.bin (g1): worker process killed by signal 9 (Killed); retry 1 of 1"));
    for (const auto& file : files) EXPECT_EQ(file_md5(site.local(file)), portal::md5_of(file)) << file.id;
    EXPECT_EQ(occurrences(r.out, "Checksum Validation: Successful"), files.size());
    EXPECT_EQ(site.portal.count(Route::drs_object), 0u);
    EXPECT_EQ(site.portal.count(Route::drs_access), 0u);
    // The replacement asked for g1 once more, in bulk.
    std::size_t asked_for_g1 = 0;
    for (const auto& request : site.portal.requests(Route::drs_bulk_object)) {
        asked_for_g1 += occurrences(request.body, "\"g1\"");
    }
    EXPECT_EQ(asked_for_g1, 2u);
    EXPECT_TRUE(live_descendants(::getpid()).empty());
}

}  // namespace
}  // namespace brenvik::e2e

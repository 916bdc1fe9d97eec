// DRS runs that go as they should, or fail on what the portal's replies say: one file's whole
// road, the output tree, the choice of access method, replies that do not fit, many rows.

#include "site.h"

#include <algorithm>
#include <cctype>

namespace brenvik::e2e {
namespace {

std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}


TEST_F(DrsRun, OneFileFromLoginToReport) {
    const std::string content = "alpha beta gamma\n";
    const FileSpec file = add("obj-1", "a.txt", "/study/run/a.txt", content);
    const std::string md5 = md5_hex(content);
    const std::string wrong = md5_hex("something else");
    struct Case {
        const char* title;
        bool checksum;
        std::string manifest_md5;
        const char* result;
        bool fails;
    };
    const Case cases[] = {
        {"no check, even with a wrong checksum", false, wrong, "Not Performed", false},
        {"check with the right checksum", true, md5, "Successful", false},
        {"check with the right checksum in upper case", true, upper(md5), "Error Checksum Mismatch", true},
        {"check with a wrong checksum", true, wrong, "Error Checksum Mismatch", true},
    };
    const fs::path target = output() / "study" / "run" / "a.txt";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        fs::remove_all(output());
        portal.clear_requests();
        const Result result = run({row(file, c.manifest_md5)},
                                  c.checksum ? std::vector<std::string>{"--checksum"} : std::vector<std::string>{});

        const std::string opening = "Starting the Download Process\n" + report("a.txt", "obj-1", c.result);
        if (c.fails) {
            // A mismatch is a failed file: reported, kept, named, and the run fails.
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.out, opening);
            EXPECT_EQ(result.err, "a.txt (obj-1): checksum mismatch: expected " + c.manifest_md5 + ", got " + md5 +
                                      "\n1 of 1 files failed\n");
        } else {
            EXPECT_EQ(result.status, 0);
            EXPECT_EQ(result.out, opening + "Finished the Download Process\n");
            EXPECT_EQ(result.err, "");
        }
        EXPECT_EQ(read_file(target), content);
        EXPECT_FALSE(fs::exists(target.string() + ".part"));

        const auto seen = portal.requests();
        ASSERT_EQ(seen.size(), 4u);
        EXPECT_EQ(seen[0].route, Route::login);
        EXPECT_EQ(seen[1].route, Route::drs_object);
        EXPECT_EQ(seen[1].target, "/drs/objects/obj-1");
        EXPECT_EQ(seen[2].route, Route::drs_access);
        EXPECT_EQ(seen[2].target, "/drs/objects/obj-1/access/https-1");
        for (const auto& request : {seen[1], seen[2]}) {
            EXPECT_EQ(request.method, "GET") << request.target;
            EXPECT_TRUE(request.body.empty()) << request.target;
            expect_bearer_headers(request, portal.access_token());
        }
        // The signed URL exactly as the access reply gave it, with nothing of ours.
        EXPECT_EQ(seen[3].route, Route::file);
        EXPECT_EQ(portal.base_url() + seen[3].target, portal.download_url("obj-1"));
        EXPECT_FALSE(seen[3].has_header("Authorization"));
        EXPECT_FALSE(seen[3].has_header("Content-Type"));
        EXPECT_TRUE(lacks(seen[3].target, portal.access_token()));
    }
}

TEST_F(DrsRun, TheOutputTreeFollowsTheRemotePaths) {
    fs::create_directories(install.work_dir() / "real");
    fs::create_directory_symlink("real", install.work_dir() / "link");
    struct Case {
        const char* output_directory;  // as given, relative to the work directory
        std::string path;
        std::string file_name;
        std::string expected;  // below the work directory
        std::string absent;    // what must not have been written (below it, or absolute)
    };
    const Case cases[] = {
        {"out", "/s1/r/a.txt", "a.txt", "out/s1/r/a.txt", "/s1/r/a.txt"},
        {"out", "/s1/r/a.txt", "renamed.bin", "out/s1/r/renamed.bin", "out/s1/r/a.txt"},
        {"out", "a.txt", "a.txt", "out/a.txt", "a.txt"},
        {"out", "s2/./deep//er/b.txt", "b.txt", "out/s2/deep/er/b.txt", "out/b.txt"},
        {"./x/../out2/", "/s3/c.txt", "c.txt", "out2/s3/c.txt", "x"},
        {"link/new", "/s4/d.txt", "d.txt", "real/new/s4/d.txt", "link/new/s4/d.txt.part"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.expected);
        for (const char* dir : {"out", "out2", "real/new"}) fs::remove_all(install.work_dir() / dir);
        const std::string content = "content " + std::to_string(i);
        const FileSpec file = add("id-" + std::to_string(i), c.file_name, c.path, content);
        const Result result = run({row(file)}, {"--checksum"}, c.output_directory);

        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_TRUE(contains(result.out, report(c.file_name, file.id, "Successful")));
        EXPECT_EQ(read_file(install.work_dir() / c.expected), content);
        EXPECT_FALSE(fs::exists(install.work_dir() / c.absent));
    }
}

// The row directory is the absolute output directory, "/" and the remote directory joined as
// text: messages about the file show it so.
TEST_F(DrsRun, TheLocalPathIsTheAbsoluteOutputDirectoryJoinedToTheRemotePath) {
    const FileSpec rooted = add("r", "a.txt", "/s1/r/a.txt", "x");
    const FileSpec bare = add("b", "b.txt", "b.txt", "y");
    portal.add_fault(Fault::reply(Route::file, 404, "{}"));
    const Result result = run({row(rooted), row(bare)});

    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(contains(result.err, "a.txt (r): download of '" + absolute_output() + "//s1/r/a.txt' failed"));
    EXPECT_TRUE(contains(result.err, "b.txt (b): download of '" + absolute_output() + "/./b.txt' failed"));
    EXPECT_TRUE(fs::is_directory(output() / "s1" / "r"));  // the row directory stays
}

TEST_F(DrsRun, TheFirstHttpsAccessMethodIsUsed) {
    using nlohmann::json;
    add("obj", "a.txt", "/a.txt", "payload");
    struct Case {
        const char* title;
        json methods;
        const char* access_id;  // nullptr: no access request at all
    };
    const Case cases[] = {
        {"s3 before https",
         json::array({{{"type", "s3"}, {"access_id", "s3-1"}}, {{"type", "https"}, {"access_id", "h-1"}}}), "h-1"},
        {"two https",
         json::array({{{"type", "https"}, {"access_id", "first"}}, {{"type", "https"}, {"access_id", "second"}}}),
         "first"},
        {"type compared exactly",
         json::array({{{"type", "HTTPS"}, {"access_id", "upper"}}, {{"type", "https"}, {"access_id", "lower"}}}),
         "lower"},
        {"no https", json::array({{{"type", "s3"}, {"access_id", "s3-1"}}, {{"type", "gs"}, {"access_id", "g"}}}),
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        fs::remove_all(output());
        portal.clear_requests();
        portal.clear_faults();
        portal.add_fault(Fault::set_member(Route::drs_object, "access_methods", c.methods));
        const Result result = run({{"obj", "a.txt", "/a.txt", md5_hex("payload")}});

        const auto access = portal.requests(Route::drs_access);
        if (c.access_id) {
            EXPECT_EQ(result.status, 0) << result.err;
            ASSERT_EQ(access.size(), 1u);
            EXPECT_EQ(access[0].target, std::string("/drs/objects/obj/access/") + c.access_id);
            EXPECT_EQ(read_file(output() / "a.txt"), "payload");
        } else {
            EXPECT_EQ(result.status, 1);
            EXPECT_TRUE(contains(result.err, "a.txt (obj): DRS object 'obj' has no access method of type \"https\""));
            EXPECT_TRUE(access.empty());
            EXPECT_EQ(portal.count(Route::file), 0u);
            EXPECT_FALSE(fs::exists(output() / "a.txt"));
        }
    }
}

// Replies that do not fit fail the row with a message naming what is wrong; nothing is fetched
// after the reply at fault and no file appears.
TEST_F(DrsRun, RepliesThatDoNotFitFailTheRow) {
    add("obj", "a.txt", "/s/a.txt", "payload");
    struct Case {
        const char* title;
        Fault fault;
        std::string message;
        Route last_route;  // the last service the row reached
    };
    const Case cases[] = {
        {"null description", Fault::set_member(Route::drs_object, "description", nullptr),
         "DRS object 'obj': member \"description\" is null", Route::drs_object},
        {"size missing", Fault::remove_member(Route::drs_object, "size"),
         "DRS object 'obj': member \"size\" is missing", Route::drs_object},
        {"size as fractional number", Fault::set_member(Route::drs_object, "size", 7.5),
         "DRS object 'obj': member \"size\" must be a whole number", Route::drs_object},
        {"object reply not JSON", Fault::reply(Route::drs_object, 200, "<html>hello</html>", "text/html"),
         portal.drs_endpoint() + "/obj: the DRS object reply is not JSON", Route::drs_object},
        {"object reply a JSON list", Fault::reply(Route::drs_object, 200, "[1, 2]"),
         "the DRS object reply is not a JSON object", Route::drs_object},
        {"access reply without url", Fault::remove_member(Route::drs_access, "url"),
         "the access reply has no text member \"url\"", Route::drs_access},
        {"access reply not JSON", Fault::reply(Route::drs_access, 200, "url=x", "text/plain"),
         "the access reply is not JSON", Route::drs_access},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        fs::remove_all(output());
        portal.clear_requests();
        portal.clear_faults();
        portal.add_fault(c.fault);
        const Result result = run({{"obj", "a.txt", "/s/a.txt", md5_hex("payload")}}, {"--checksum"});

        EXPECT_EQ(result.status, 1);
        EXPECT_TRUE(contains(result.err, "a.txt (obj): "));
        EXPECT_TRUE(contains(result.err, c.message));
        EXPECT_TRUE(contains(result.err, "1 of 1 files failed"));
        EXPECT_TRUE(lacks(result.out, "File Name:"));
        EXPECT_TRUE(lacks(result.out, "<Response ["));
        EXPECT_EQ(portal.count(Route::file), 0u);
        if (c.last_route == Route::drs_object) {
            EXPECT_EQ(portal.count(Route::drs_access), 0u);
        }
        EXPECT_FALSE(fs::exists(output() / "s" / "a.txt"));
        EXPECT_FALSE(fs::exists(output() / "s" / "a.txt.part"));
    }
}

// A refused service request prints exactly one "<Response [N]>" line and fails the row.
TEST_F(DrsRun, ARefusedServiceRequestPrintsOneResponseLine) {
    add("obj", "a.txt", "/a.txt", "payload");
    struct Case {
        const char* title;
        std::string id;
        std::optional<Fault> fault;
        const char* line;
        std::string message;
        std::size_t access_requests;
    };
    const Case cases[] = {
        {"unknown object", "missing", std::nullopt, "<Response [404]>",
         "DRS object 'missing': the object request was refused", 0},
        {"object request 500", "obj", Fault::reply(Route::drs_object, 500, "{}"), "<Response [500]>",
         "DRS object 'obj': the object request was refused", 0},
        {"object request 201", "obj", Fault::reply(Route::drs_object, 201, "{}"), "<Response [201]>",
         "DRS object 'obj': the object request was refused", 0},
        {"access request 403", "obj", Fault::reply(Route::drs_access, 403, "{}"), "<Response [403]>",
         "DRS object 'obj': the access request was refused", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        portal.clear_requests();
        portal.clear_faults();
        if (c.fault) portal.add_fault(*c.fault);
        const Result result = run({{c.id, "a.txt", "/a.txt", ""}});

        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "Starting the Download Process\n" + std::string(c.line) + "\n");
        EXPECT_TRUE(contains(result.err, "a.txt (" + c.id + "): " + c.message));
        EXPECT_EQ(portal.count(Route::drs_access), c.access_requests);
        EXPECT_EQ(portal.count(Route::file), 0u);
        EXPECT_FALSE(fs::exists(output() / "a.txt"));
    }
}

// Twenty rows over two workers, every other one made to fail in its own way: the good rows all
// arrive and are reported, each failure is named, and the run fails.
TEST_F(DrsRun, TwentyRowsOverTwoWorkersWithChosenFailures) {
    struct Failure {
        const char* kind;
        std::string message;
    };
    const Failure failures[] = {
        {"unknown", "the object request was refused"},
        {"status", "HTTP status 500"},
        {"null", "member \"description\" is null"},
        {"broken", "what arrived is kept in"},
        {"mismatch", "checksum mismatch"},
    };
    std::vector<Row> rows;
    std::vector<FileSpec> good;
    std::vector<std::pair<std::string, std::string>> bad;  // id, expected message
    for (std::size_t i = 0; i < 20; ++i) {
        const std::string id = "row-" + std::to_string(i);
        const FileSpec file = portal::generated_file(id, 20000 + i * 777, i + 1)
                                  .at("/batch/d" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".bin");
        if (i % 2 == 0) {
            good.push_back(add(file));
            rows.push_back(row(good.back()));
            continue;
        }
        const Failure& f = failures[(i / 2) % std::size(failures)];
        const std::string kind = f.kind;
        if (kind != "unknown") add(file);
        if (kind == "status") portal.add_fault(Fault::reply(Route::file, 500, "{}").for_id(id));
        if (kind == "null") portal.add_fault(Fault::set_member(Route::drs_object, "description", nullptr).for_id(id));
        if (kind == "broken") portal.add_fault(Fault::break_after(5000).for_id(id));
        rows.push_back(row(file, kind == "mismatch" ? md5_hex("not it") : portal::md5_of(file)));
        bad.emplace_back(id, f.message);
    }
    const Result result = run(rows, {"--checksum", "--processes", "2"});

    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(contains(result.err, "10 of 20 files failed\n"));
    EXPECT_TRUE(lacks(result.out, "Finished the Download Process"));
    for (const FileSpec& file : good) {
        SCOPED_TRACE(file.id);
        EXPECT_EQ(file_md5(output().string() + file.path), portal::md5_of(file));
        EXPECT_EQ(occurrences(result.out, report(file.name, file.id, "Successful")), 1u);
        EXPECT_TRUE(lacks(result.err, "(" + file.id + ")"));
    }
    for (const auto& [id, message] : bad) {
        SCOPED_TRACE(id);
        const std::size_t at = result.err.find(" (" + id + "): ");
        ASSERT_NE(at, std::string::npos) << result.err;
        const std::string line = result.err.substr(at, result.err.find('\n', at) - at);
        EXPECT_TRUE(contains(line, message));
    }
    EXPECT_EQ(occurrences(result.out, "Checksum Validation: Error Checksum Mismatch\n"), 2u);
    EXPECT_EQ(occurrences(result.out, "File Name: "), 12u);
    EXPECT_EQ(lines(result.err).size(), 11u) << result.err;
    // Every row was attempted exactly once.
    EXPECT_EQ(portal.count(Route::drs_object), 20u);
}

// Each worker keeps its connection for all its rows: object, access and download requests of
// many rows travel over at most one connection per worker, beside the main process's login.
TEST_F(DrsRun, EachWorkerReusesOneConnectionForAllItsRows) {
    std::vector<Row> rows;
    for (int i = 0; i < 12; ++i) {
        const std::string id = std::to_string(i);
        rows.push_back(row(add(id, id + ".txt", "/keep/" + id, id)));
    }
    const Result result = run(rows, {"--processes", "2"});

    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(portal.count(Route::file), 12u);
    std::set<std::uint64_t> connections;
    for (const auto& request : portal.requests()) {
        if (request.route != Route::login) connections.insert(request.connection);
    }
    EXPECT_LE(connections.size(), 2u);
    EXPECT_LE(portal.connections_accepted(), 3u);
}

TEST_F(DrsRun, ALargeFileArrivesWithTheManifestMd5) {
    constexpr std::uint64_t size = 32ull << 20;
    const FileSpec file = add(portal::generated_file("big", size, 99).at("/large/big.bin"));
    const std::string md5 = portal::generated_md5(size, 99);
    const Result result = run({row(file, md5)}, {"--checksum", "--processes", "1"});

    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(contains(result.out, report("big.bin", "big", "Successful")));
    EXPECT_EQ(fs::file_size(output() / "large" / "big.bin"), size);
    EXPECT_EQ(file_md5(output() / "large" / "big.bin"), md5);
}

}  // namespace
}  // namespace brenvik::e2e

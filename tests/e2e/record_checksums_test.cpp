// The DRS record's own checksums, under drs/profile ga4gh, checked by the DRS row
// worker in this process against the test portal: each checksum of type md5 or sha-256 that the
// record carries is computed from the bytes as they arrive and compared, with or without the
// manifest's MD5. The portal's records carry the file's md5; faults set other checksums.

#include "data_directory_variable.h"
#include "site.h"

#include "cli/rows/process_row_drs.h"
#include "cli/rows/row_steps.h"
#include "util/digest.h"
#include "util/test_support.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace brenvik::e2e {
namespace {

using ::testing::HasSubstr;

std::string sha256_hex(const std::string& bytes) {
    util::Digest digest("sha256");
    digest.update(bytes.data(), bytes.size());
    return digest.hex();
}

std::string upper_hex(std::string hex) {
    for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return hex;
}

nlohmann::json checksum(const std::string& type, const std::string& value) {
    return {{"type", type}, {"checksum", value}};
}

// One portal for the suite: the process's one HTTP client keeps the CA of the first row it sent.
class RecordChecksums : public ::testing::Test {
protected:
    static void SetUpTestSuite() { site_ = new Site({}, quick_retries()); }
    static void TearDownTestSuite() {
        delete site_;
        site_ = nullptr;
    }

    RecordChecksums() { fs::remove_all(site_->output()); }
    ~RecordChecksums() override { site_->portal.clear_faults(); }

    // The row's job as a run with --checksum makes it, under drs/profile ga4gh (`record`) or portal.
    static cli::RowJob job(const FileSpec& file, const std::string& manifest_md5, bool record = true) {
        const portal::Portal& portal = site_->portal;
        const api::User user{portal.user().username, portal.user().password, portal.access_token(), std::nullopt};
        cli::RowJob job =
            cli::seven_value_job(user, file.id, file.name, file.path, manifest_md5, site_->output().string(), true);
        auto run = std::make_shared<cli::RunSettings>(*job.run);
        run->config.endpoints.drs_profile = record ? config::DrsProfile::ga4gh : config::DrsProfile::portal;
        job.run = std::move(run);
        return job;
    }

    static Site* site_;
    const DataDirectoryVariable data_dir_{site_->install.data_dir()};
    util::testing::ConsoleCapture console_;
};

Site* RecordChecksums::site_ = nullptr;

const std::string content = "record checksum bytes\n";

TEST_F(RecordChecksums, EveryChecksumOfTheRecordMustMatchWithOrWithoutTheManifestMd5) {
    const FileSpec file = site_->add("rc-1", "r.txt", "/rc/r.txt", content);
    const std::string md5 = portal::md5_of(file);
    const std::string sha = sha256_hex(content);
    const std::string wrong_sha = sha256_hex("other");
    const nlohmann::json portal_md5 = checksum("md5", md5);
    struct Case {
        const char* name;
        nlohmann::json checksums;
        std::string manifest;
        std::string mismatch;  // empty: Successful
    };
    const Case cases[] = {
        {"sha-256 alone, no manifest MD5", nlohmann::json::array({checksum("sha-256", sha)}), "", ""},
        {"the portal's md5 alone, no manifest MD5", nlohmann::json::array({portal_md5}), "", ""},
        {"both, upper-case type and value", nlohmann::json::array({portal_md5, checksum("SHA256", upper_hex(sha))}),
         md5, ""},
        {"sha-256 wrong, manifest MD5 right", nlohmann::json::array({portal_md5, checksum("sha-256", wrong_sha)}), md5,
         "checksum mismatch: the DRS record's sha-256 is " + wrong_sha + ", got " + sha},
        {"sha-256 wrong, no manifest MD5", nlohmann::json::array({checksum("sha-256", wrong_sha)}), "",
         "checksum mismatch: the DRS record's sha-256 is " + wrong_sha + ", got " + sha},
        {"record right, manifest MD5 wrong", nlohmann::json::array({checksum("sha-256", sha)}), md5_hex("x"),
         "checksum mismatch: expected " + md5_hex("x") + ", got " + md5},
        {"no checksum of either type, no manifest MD5", nlohmann::json::array({checksum("etag", "abc")}), "",
         "checksum mismatch: expected , got " + md5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(site_->output());
        site_->portal.clear_faults();
        site_->portal.add_fault(portal::Fault::set_member(Route::drs_object, "checksums", c.checksums));
        const cli::RowOutcome outcome = cli::run_drs_job(job(file, c.manifest));
        EXPECT_EQ(outcome.md5, md5);  // the results file's md5 column stays the MD5
        ASSERT_FALSE(console_.out.empty());
        if (c.mismatch.empty()) {
            EXPECT_EQ(outcome.status, cli::RowStatus::fetched);
            EXPECT_THAT(console_.out.back(), HasSubstr("Checksum Validation: Successful\n"));
            EXPECT_EQ(read_file(site_->output() / "rc" / "r.txt"), content);
        } else {
            EXPECT_EQ(outcome.status, cli::RowStatus::mismatch);
            EXPECT_THAT(console_.out.back(), HasSubstr("Checksum Validation: Error Checksum Mismatch\n"));
            EXPECT_THAT(outcome.error, HasSubstr(c.mismatch));
        }
    }
}

// Off, the record's checksums are never read: a wrong or malformed one changes nothing.
TEST_F(RecordChecksums, OffTheRecordsChecksumsAreNotRead) {
    const FileSpec file = site_->add("rc-2", "r.txt", "/rc/r.txt", content);
    site_->portal.add_fault(portal::Fault::set_member(
        Route::drs_object, "checksums",
        nlohmann::json::array({checksum("sha-256", sha256_hex("other")), checksum("md5", "short")})));
    const cli::RowOutcome outcome = cli::run_drs_job(job(file, portal::md5_of(file), false));
    EXPECT_EQ(outcome.status, cli::RowStatus::fetched);
    EXPECT_THAT(console_.out.back(), HasSubstr("Checksum Validation: Successful\n"));
}

// A checksum that can't be one fails the row naming it, before any download.
TEST_F(RecordChecksums, AValueThatIsNotHexOfItsTypesLengthFailsTheRowFirst) {
    const FileSpec file = site_->add("rc-3", "r.txt", "/rc/r.txt", content);
    site_->portal.add_fault(portal::Fault::set_member(Route::drs_object, "checksums",
                                                      nlohmann::json::array({checksum("sha-256", "abc123")})));
    const std::string error = util::testing::error_of<std::exception>([&] { cli::run_drs_job(job(file, "")); });
    EXPECT_EQ(error, "DRS object 'rc-3': checksums[0] (type \"sha-256\"): \"checksum\" must be 64 hex digits");
    EXPECT_TRUE(site_->downloads(file.id).empty());
    EXPECT_FALSE(fs::exists(site_->output() / "rc" / "r.txt"));
}

std::string bytes_of(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 977) % 251);
    return bytes;
}

// A download cut midway and resumed, and one fetched in ranges over several connections: every
// digest has every byte, the resumed file's earlier ones and the ranges' in order.
TEST_F(RecordChecksums, AResumedAndASegmentedDownloadFeedEveryDigest) {
    const std::string bytes = bytes_of(3 * 1024 * 1024 + 5);
    const FileSpec file = site_->add(portal::text_file("rc-4", bytes).at("/rc/big.bin"));
    const nlohmann::json record = nlohmann::json::array({checksum("sha-256", sha256_hex(bytes))});
    for (const bool segments : {false, true}) {
        SCOPED_TRACE(segments ? "in segments" : "resumed");
        fs::remove_all(site_->output());
        site_->portal.clear_faults();
        site_->portal.add_fault(portal::Fault::set_member(Route::drs_object, "checksums", record));
        site_->portal.add_fault(portal::Fault::break_after(1024 * 1024 + 7).limit(1));
        cli::RowJob row = job(file, "");
        auto run = std::make_shared<cli::RunSettings>(*row.run);
        run->retries = 2;
        if (segments) {
            run->connections = 4;
            run->config.segment_min_size = 1024 * 1024;
        }
        row.run = std::move(run);
        const cli::RowOutcome outcome = cli::run_drs_job(row);
        EXPECT_EQ(outcome.status, cli::RowStatus::fetched) << outcome.error;
        EXPECT_THAT(console_.out.back(), HasSubstr("Checksum Validation: Successful\n"));
        EXPECT_EQ(read_file(site_->output() / "rc" / "big.bin"), bytes);
        // The cut was resumed, or its range asked for again, not the file fetched whole again.
        const auto downloads = site_->downloads(file.id);
        const auto whole =
            std::count_if(downloads.begin(), downloads.end(), [](const auto& r) { return !r.has_header("Range"); });
        EXPECT_LE(whole, 1);
        EXPECT_GE(downloads.size() - static_cast<std::size_t>(whole), segments ? 2u : 1u);
    }
}

// --skip_existing with --checksum: a file already there is complete only when the record's
// checksums match it too, an empty MD5 cell then asking for those alone.
TEST_F(RecordChecksums, AFileAlreadyThereIsCompleteOnlyWhenTheRecordsChecksumsMatchIt) {
    const FileSpec file = site_->add("rc-5", "r.txt", "/rc/r.txt", content);
    const auto skipping = [&](const nlohmann::json& checksums) {
        site_->portal.clear_faults();
        site_->portal.add_fault(portal::Fault::set_member(Route::drs_object, "checksums", checksums));
        cli::RowJob row = job(file, "");
        auto run = std::make_shared<cli::RunSettings>(*row.run);
        run->checks.skip_existing = true;
        row.run = std::move(run);
        return cli::run_drs_job(row);
    };
    const nlohmann::json right = nlohmann::json::array({checksum("sha-256", sha256_hex(content))});
    ASSERT_EQ(skipping(right).status, cli::RowStatus::fetched);
    ASSERT_EQ(site_->downloads(file.id).size(), 1u);

    const cli::RowOutcome again = skipping(right);
    EXPECT_EQ(again.status, cli::RowStatus::skipped);
    EXPECT_EQ(again.md5, portal::md5_of(file));
    EXPECT_THAT(console_.out.back(), HasSubstr("Checksum Validation: Successful\n"));
    EXPECT_EQ(site_->downloads(file.id).size(), 1u);

    const std::string wrong = sha256_hex("other");
    const cli::RowOutcome fetched = skipping(nlohmann::json::array({checksum("sha-256", wrong)}));
    EXPECT_EQ(site_->downloads(file.id).size(), 2u);  // not taken as complete: fetched, and found wrong
    EXPECT_EQ(fetched.status, cli::RowStatus::mismatch);
    EXPECT_THAT(fetched.error, HasSubstr("the DRS record's sha-256 is " + wrong));
}

}  // namespace
}  // namespace brenvik::e2e

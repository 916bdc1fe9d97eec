/*
 * Tests the two checksum helpers that the DRS worker and the check of a file already on disk rely
 * on: digest_algorithms() picks which digests to take, and checksum_disagreement() judges them.
 * Every case compares against the same received map, which holds md5 and sha256 values. Each case
 * varies only the manifest checksum and the record checksums.
 */
#include "cli/rows/checksum_verdict.h"

#include <gtest/gtest.h>

namespace brenvik::cli {
namespace {

// md5 and sha are what the cases treat as received. other_md5 and other_sha are distinct digests
// of the same lengths, used wherever a disagreement is wanted.
const std::string md5 = "900150983cd24fb0d6963f7d28e17f72";
const std::string sha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string other_md5 = "d41d8cd98f00b204e9800998ecf8427e";
const std::string other_sha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// record_md5 and record_sha carry the received values. wrong_md5 and wrong_sha carry the other
// ones, so any record holding them disagrees; their upper-case names are what the expected
// messages show.
const drs::RecordChecksum record_md5{"md5", "md5", md5};
const drs::RecordChecksum record_sha{"sha-256", "sha256", sha};
const drs::RecordChecksum wrong_md5{"MD5", "md5", other_md5};
const drs::RecordChecksum wrong_sha{"SHA256", "sha256", other_sha};

TEST(ChecksumVerdict, TheMd5AlwaysThenEachAlgorithmOfTheRecordOnce) {
    // md5 leads even for an empty record and when the record lists sha-256 first. The repeated
    // sha256 entry yields a single "sha256".
    EXPECT_EQ(digest_algorithms({}), std::vector<std::string>{"md5"});
    EXPECT_EQ(digest_algorithms({record_sha, record_md5, wrong_sha}), (std::vector<std::string>{"md5", "sha256"}));
}

TEST(ChecksumVerdict, EveryChecksumGivenMustMatch) {
    struct Case {
        const char* name;
        std::string manifest;
        std::vector<drs::RecordChecksum> record;
        // std::nullopt means every checksum given matched; otherwise it is the exact message
        // expected.
        std::optional<std::string> disagreement;
    };
    // The manifest comparison is exact, so an upper-case manifest fails, and an empty manifest
    // with no record fails too. An empty manifest beside a record leaves only the record to check,
    // and when both fail the messages are joined by "; " with the manifest first.
    const Case cases[] = {
        {"manifest alone, matching", md5, {}, std::nullopt},
        {"manifest alone, not matching", other_md5, {}, "checksum mismatch: expected " + other_md5 + ", got " + md5},
        {"upper-case manifest",
         "900150983CD24FB0D6963F7D28E17F72",
         {},
         "checksum mismatch: expected 900150983CD24FB0D6963F7D28E17F72, got " + md5},
        {"nothing to compare with", "", {}, "checksum mismatch: expected , got " + md5},
        {"record alone, matching", "", {record_md5, record_sha}, std::nullopt},
        {"record sha-256 alone, matching", "", {record_sha}, std::nullopt},
        {"record alone, sha-256 not matching",
         "",
         {record_md5, wrong_sha},
         "checksum mismatch: the DRS record's SHA256 is " + other_sha + ", got " + sha},
        {"manifest and record, matching", md5, {record_sha}, std::nullopt},
        {"manifest matching, record not",
         md5,
         {wrong_md5},
         "checksum mismatch: the DRS record's MD5 is " + other_md5 + ", got " + md5},
        {"record matching, manifest not",
         other_md5,
         {record_sha},
         "checksum mismatch: expected " + other_md5 + ", got " + md5},
        {"both not matching",
         other_md5,
         {wrong_sha},
         "checksum mismatch: expected " + other_md5 + ", got " + md5 + "; the DRS record's SHA256 is " + other_sha +
             ", got " + sha},
    };
    // The keys are the algorithm keys that the record checksums use ("md5", "sha256").
    const std::map<std::string, std::string> received{{"md5", md5}, {"sha256", sha}};
    for (const Case& c : cases) {
        // Names the failing case in the assertion output.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(checksum_disagreement(c.manifest, c.record, received), c.disagreement);
    }
}

}  // namespace
}  // namespace brenvik::cli

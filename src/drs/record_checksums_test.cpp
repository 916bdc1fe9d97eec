/*
 * Tests record_checksums on DrsObject records that differ only in their checksums array. It checks
 * which entries come back, each with its type as given and with a lowercase value and algorithm
 * name, and which entries are refused with a DrsObjectError that names the record.
 */
#include "drs/drs_object.h"

#include "util/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace brenvik::drs {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// Digests of the two accepted lengths, 32 and 64 lowercase hex digits; the cases below cut, extend
// or corrupt them to reach each refusal.
const std::string md5_hex = "900150983cd24fb0d6963f7d28e17f72";
const std::string sha_hex = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

DrsObject record_with(const json& checksums) {
    // Every other member is fixed, so each error names the id 'obj-1'.
    return DrsObject(json{{"id", "obj-1"},
                          {"description", "a file"},
                          {"created_time", "2024-01-01T00:00:00Z"},
                          {"mime_type", "text/plain"},
                          {"name", "a.txt"},
                          {"size", 3},
                          {"updated_time", "2024-01-02T00:00:00Z"},
                          {"checksums", checksums},
                          {"self_uri", "drs://drs.test/obj-1"},
                          {"access_methods", json::array()}});
}

json checksum(const std::string& type, const std::string& value) { return {{"type", type}, {"checksum", value}}; }

std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

TEST(DrsRecordChecksums, TakesMd5AndSha256InAnyCaseAndSkipsOtherTypes) {
    // Of the six entries, three are kept, in their order. The etag, the sha-512 and a crc32c
    // without a value are skipped unchecked, while both spellings of SHA-256 are kept, each with
    // its own type.
    const DrsObject record = record_with(json::array({
        checksum("etag", "not-hex-at-all"),
        checksum("MD5", upper(md5_hex)),
        checksum("sha-256", sha_hex),
        checksum("SHA256", sha_hex),
        checksum("sha-512", "x"),
        {{"type", "crc32c"}},  // a type not computed needs no value
    }));
    const std::vector<RecordChecksum> found = record_checksums(record);
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].type, "MD5");
    EXPECT_EQ(found[0].algorithm, "md5");
    // The upper-case MD5 value comes back as md5_hex, in lower case.
    EXPECT_EQ(found[0].value, md5_hex);
    EXPECT_EQ(found[1].type, "sha-256");
    EXPECT_EQ(found[1].algorithm, "sha256");
    EXPECT_EQ(found[1].value, sha_hex);
    EXPECT_EQ(found[2].type, "SHA256");
    EXPECT_EQ(found[2].algorithm, "sha256");
    // An empty array yields nothing and throws nothing.
    EXPECT_TRUE(record_checksums(record_with(json::array())).empty());
}

// The record itself is made as before, whatever its checksums hold: only reading them refuses.
TEST(DrsRecordChecksums, RefusesAValueThatIsNotHexOfItsTypesLength) {
    struct Bad {
        json element;
        std::string problem;
    };
    // Lengths 31 and 33, an MD5-length value under sha-256, a non-hex 64th digit, a leading space,
    // an empty string, a number and a missing value all fail the hex check. An element without a
    // text type, a bare string included, fails before that.
    const Bad cases[] = {
        {checksum("md5", md5_hex.substr(1)), "checksums[0] (type \"md5\"): \"checksum\" must be 32 hex digits"},
        {checksum("md5", md5_hex + "0"), "must be 32 hex digits"},
        {checksum("sha-256", md5_hex), "checksums[0] (type \"sha-256\"): \"checksum\" must be 64 hex digits"},
        {checksum("SHA256", sha_hex.substr(0, 63) + "g"), "(type \"SHA256\"): \"checksum\" must be 64 hex digits"},
        {checksum("md5", " " + md5_hex.substr(1)), "must be 32 hex digits"},
        {checksum("md5", ""), "must be 32 hex digits"},
        {{{"type", "md5"}, {"checksum", 5}}, "must be 32 hex digits"},
        {{{"type", "md5"}}, "must be 32 hex digits"},
        {{{"checksum", md5_hex}}, "checksums[0] has no text member \"type\""},
        {"md5", "checksums[0] has no text member \"type\""},
    };
    for (const Bad& c : cases) {
        SCOPED_TRACE(c.element.dump());
        // The record is built outside error_of, so only record_checksums may throw.
        const DrsObject record = record_with(json::array({c.element}));
        const std::string error = util::testing::error_of<DrsObjectError>([&] { record_checksums(record); });
        EXPECT_THAT(error, HasSubstr("DRS object 'obj-1': "));
        EXPECT_THAT(error, HasSubstr(c.problem));
    }
}

}  // namespace
}  // namespace brenvik::drs

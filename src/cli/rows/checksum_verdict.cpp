/*
 * Picks the digests a row computes and judges them against the manifest MD5 and the record's
 * checksums. Every disagreement is gathered into one failure line.
 */
#include "cli/rows/checksum_verdict.h"

#include <algorithm>

namespace brenvik::cli {

namespace {

std::string digest_of(const std::map<std::string, std::string>& received, const std::string& algorithm) {
    const auto found = received.find(algorithm);
    // An algorithm with no computed digest reads as empty, so it differs from any non-empty
    // expected value.
    return found == received.end() ? std::string() : found->second;
}

}  // namespace

std::vector<std::string> digest_algorithms(const std::vector<drs::RecordChecksum>& record) {
    // MD5 comes first, then the record's algorithms in order without repeats: a record with sha256
    // and md5 gives {"md5", "sha256"}.
    std::vector<std::string> algorithms{"md5"};
    for (const drs::RecordChecksum& checksum : record) {
        if (std::find(algorithms.begin(), algorithms.end(), checksum.algorithm) == algorithms.end()) {
            algorithms.push_back(checksum.algorithm);
        }
    }
    return algorithms;
}

std::optional<std::string> checksum_disagreement(const std::string& manifest_md5,
                                                 const std::vector<drs::RecordChecksum>& record,
                                                 const std::map<std::string, std::string>& received) {
    std::vector<std::string> found;
    const std::string md5 = digest_of(received, "md5");
    // Without a record checksum an empty cell stays what it always was: a mismatch.
    if ((!manifest_md5.empty() || record.empty()) && md5 != manifest_md5) {
        found.push_back("expected " + manifest_md5 + ", got " + md5);
    }
    for (const drs::RecordChecksum& checksum : record) {
        const std::string digest = digest_of(received, checksum.algorithm);
        if (digest != checksum.value) {
            found.push_back("the DRS record's " + checksum.type + " is " + checksum.value + ", got " + digest);
        }
    }
    if (found.empty()) return std::nullopt;
    // Disagreements are joined in order: manifest first, then each record checksum, separated by
    // "; ".
    std::string text = "checksum mismatch: " + found.front();
    for (std::size_t i = 1; i < found.size(); ++i) text += "; " + found[i];
    return text;
}

}  // namespace brenvik::cli

#pragma once

#include "drs/drs_object.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brenvik::cli {

// The digests a row computes as its file streams, in util::Digest's names: the MD5 always (the
// manifest's and the results file's), then those of the record's checksums.
std::vector<std::string> digest_algorithms(const std::vector<drs::RecordChecksum>& record);

// Why the digests of the bytes received (`received`: algorithm to hex) disagree with what the row
// expects, as its failure line: "checksum mismatch: " then each disagreement, joined by "; ".
// Nothing when they agree. A manifest MD5 cell that is not empty must equal the MD5 exactly, and
// each record checksum the digest of its algorithm; an empty cell with no record checksum is a
// mismatch (nothing confirms the bytes), as with no record checksums at all.
std::optional<std::string> checksum_disagreement(const std::string& manifest_md5,
                                                 const std::vector<drs::RecordChecksum>& record,
                                                 const std::map<std::string, std::string>& received);

}  // namespace brenvik::cli

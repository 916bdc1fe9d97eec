#pragma once

#include "util/digest.h"

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace brenvik::util {

// The lower-case hex digest of the file's bytes, read `block_size` bytes at a time.
// Throws ChecksumError for an unsupported algorithm (before the file is opened), and naming the
// file when it can't be opened or read.
std::string generate_file_checksum(const std::string& filepath, const std::string& algorithm = "md5",
                                   std::size_t block_size = 65536);

// The same of the file open at `fd`, read from its current position to its end; `filepath` is the
// name the errors give.
std::string generate_checksum_of(int fd, const std::string& filepath, const std::string& algorithm = "md5",
                                 std::size_t block_size = 65536);

// The digests of the file open at `fd` in each of `algorithms` (one of each at most), in one read
// from its current position to its end: algorithm to hex. Throws as generate_checksum_of.
std::map<std::string, std::string> generate_checksums_of(int fd, const std::string& filepath,
                                                         const std::vector<std::string>& algorithms);

// Whether the file's checksum text equals `expected_checksum` exactly (no trimming, no case change).
// Throws as generate_file_checksum.
bool compare_checksums(const std::string& file_path, const std::string& expected_checksum,
                       const std::string& algorithm = "md5");

}  // namespace brenvik::util

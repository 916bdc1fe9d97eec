#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace brenvik::portal {

// Deterministic file content: byte `offset` of the content of `seed` is the same on every call,
// so any range can be made on its own and a 1 GiB file never has to exist. Several GB/s.
void generate(std::uint64_t seed, std::uint64_t offset, char* out, std::size_t size);

// The whole generated content in memory (for small files in tests).
std::string generated_content(std::uint64_t size, std::uint64_t seed);

// Lower-case hex MD5 of generated content, computed in fixed-size pieces.
std::string generated_md5(std::uint64_t size, std::uint64_t seed);

// Lower-case hex digests of bytes in memory, and the MD5 of a file (read in pieces; throws
// std::runtime_error naming the file if it can't be read).
std::string md5_hex(std::string_view data);
std::string sha256_hex(std::string_view data);
std::string file_md5(const std::filesystem::path& file);

// `size` bytes as lower-case hex, two digits each.
std::string to_hex(const unsigned char* bytes, std::size_t size);

}  // namespace brenvik::portal

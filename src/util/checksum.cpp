/*
 * Computes hex digests of files: one algorithm through Digest, read in a buffer of the caller's
 * size, or several through DigestThreads in one pass with a 64 KiB buffer. Both read through
 * os::read_pieces and turn an os::ReadError into a ChecksumError naming the file and the system's
 * message.
 */
#include "util/checksum.h"

#include "os/fd.h"
#include "os/file_io.h"
#include "util/digest_threads.h"

#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <vector>

namespace brenvik::util {

namespace {

std::string system_message(int error) { return std::generic_category().message(error); }

}  // namespace

std::string generate_file_checksum(const std::string& filepath, const std::string& algorithm, std::size_t block_size) {
    // Built only for its check: generate_checksum_of builds the digest it feeds, so an unsupported
    // name throws even for a missing file.
    const Digest known(algorithm);  // refuses the algorithm before the file is touched
    if (block_size == 0) throw ChecksumError("checksum of '" + filepath + "': the block size must be positive");
    const os::Fd file(::open(filepath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) throw ChecksumError("cannot open '" + filepath + "' for the checksum: " + system_message(errno));
    return generate_checksum_of(file.get(), filepath, algorithm, block_size);
}

std::string generate_checksum_of(int fd, const std::string& filepath, const std::string& algorithm,
                                 std::size_t block_size) {
    Digest digest(algorithm);
    // Checked again because callers holding their own descriptor reach this function directly.
    if (block_size == 0) throw ChecksumError("checksum of '" + filepath + "': the block size must be positive");
    // One fixed buffer, so memory does not grow with the file.
    std::vector<char> buffer(block_size);
    try {
        os::read_pieces(fd, buffer, [&digest](std::string_view piece) { digest.update(piece.data(), piece.size()); });
    } catch (const os::ReadError& e) {
        throw ChecksumError("cannot read '" + filepath + "' for the checksum: " + system_message(e.code().value()));
    }
    return digest.hex();
}

std::map<std::string, std::string> generate_checksums_of(int fd, const std::string& filepath,
                                                         const std::vector<std::string>& algorithms) {
    DigestThreads digests(algorithms);
    std::vector<char> buffer(65536);
    try {
        os::read_pieces(fd, buffer, [&digests](std::string_view piece) { digests.update(piece.data(), piece.size()); });
    } catch (const os::ReadError& e) {
        throw ChecksumError("cannot read '" + filepath + "' for the checksum: " + system_message(e.code().value()));
    }
    std::map<std::string, std::string> found;
    // Keyed by name, so an algorithm listed twice yields one entry.
    for (const std::string& algorithm : algorithms) found[algorithm] = digests.hex(algorithm);
    return found;
}

bool compare_checksums(const std::string& file_path, const std::string& expected_checksum,
                       const std::string& algorithm) {
    // Uses the default 64 KiB block; the texts are compared byte for byte, so a case change or a
    // trailing space is a mismatch.
    return generate_file_checksum(file_path, algorithm) == expected_checksum;
}

}  // namespace brenvik::util

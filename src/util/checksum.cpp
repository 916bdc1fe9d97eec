#include "util/checksum.h"

#include "os/fd.h"

#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace brenvik::util {

namespace {

std::string system_message(int error) { return std::generic_category().message(error); }

}  // namespace

std::string generate_file_checksum(const std::string& filepath, const std::string& algorithm, std::size_t block_size) {
    Digest digest(algorithm);  // refuses the algorithm before the file is touched
    if (block_size == 0) throw ChecksumError("checksum of '" + filepath + "': the block size must be positive");

    const os::Fd file(::open(filepath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) throw ChecksumError("cannot open '" + filepath + "' for the checksum: " + system_message(errno));

    // One fixed buffer, so memory does not grow with the file.
    std::vector<char> buffer(block_size);
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw ChecksumError("cannot read '" + filepath + "' for the checksum: " + system_message(errno));
        }
        if (n == 0) break;
        digest.update(buffer.data(), static_cast<std::size_t>(n));
    }
    return digest.hex();
}

bool compare_checksums(const std::string& file_path, const std::string& expected_checksum,
                       const std::string& algorithm) {
    return generate_file_checksum(file_path, algorithm) == expected_checksum;
}

}  // namespace brenvik::util

#pragma once

#include "util/digest_feed.h"
#include "util/digest_thread.h"

#include <memory>
#include <string>
#include <vector>

namespace brenvik::util {

// Several digests of the same bytes, each on a thread of its own: MD5 and SHA-256 side by side
// take about as long as the slower of the two, not their sum.
class DigestThreads final : public DigestFeed {
public:
    // Each as Digest: "md5" or "sha256", else ChecksumError. One of each at most.
    explicit DigestThreads(const std::vector<std::string>& algorithms);

    void update(const char* data, std::size_t size) override;
    // Each digest reads the range through a descriptor of its own.
    void update_from_file(os::Fd file, std::uint64_t offset, std::uint64_t length, std::string name) override;
    void restart() override;

    // The digest of `algorithm`, as DigestThread::hex. Throws std::logic_error for one not given.
    std::string hex(const std::string& algorithm);

private:
    std::vector<std::string> algorithms_;
    std::vector<std::unique_ptr<DigestThread>> threads_;  // in the order of algorithms_
};

}  // namespace brenvik::util

// generate_file_checksum next to the digest fed the same bytes as one buffer, and the streaming
// digest as the download sink feeds it (pieces as libcurl hands them over).

#include "os/fd.h"
#include "os/file_io.h"
#include "util/checksum.h"
#include "util/digest.h"
#include "util/digest_threads.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr std::size_t file_size = 64u << 20;

const std::vector<char>& content() {
    static const std::vector<char> bytes = [] {
        std::vector<char> b(file_size);
        std::uint64_t x = 88172645463325252ull;
        for (char& c : b) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            c = static_cast<char>(x);
        }
        return b;
    }();
    return bytes;
}

// The same bytes in a file, written once and left in the page cache; removed at exit.
class ContentFile {
public:
    ContentFile() {
        char name[] = "/tmp/brenvik-microbench-XXXXXX";
        const brenvik::os::Fd fd(::mkstemp(name));
        if (!fd) throw std::runtime_error("mkstemp failed");
        path_ = name;
        const std::vector<char>& b = content();
        if (!brenvik::os::write_all(fd.get(), {b.data(), b.size()})) throw std::runtime_error(path_ + ": write failed");
    }
    ~ContentFile() { std::remove(path_.c_str()); }
    ContentFile(const ContentFile&) = delete;
    ContentFile& operator=(const ContentFile&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

const std::string& content_file() {
    static const ContentFile file;
    return file.path();
}

void bytes_processed(benchmark::State& state) {
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(file_size));
}

// The MD5 of the whole content in one update: what the digest costs with no reading or piecing.
// The name stays so that bench/run's filter keeps finding it.
void BM_EvpMd5Buffer(benchmark::State& state) {
    const std::vector<char>& b = content();
    for (auto _ : state) {
        brenvik::util::Digest digest("md5");
        digest.update(b.data(), b.size());
        benchmark::DoNotOptimize(digest.hex());
    }
    bytes_processed(state);
}
BENCHMARK(BM_EvpMd5Buffer)->Unit(benchmark::kMillisecond);

// The digest fed in pieces of the given size, as the download sink does.
void BM_DigestPieces(benchmark::State& state) {
    const std::vector<char>& b = content();
    const auto piece = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        brenvik::util::Digest digest("md5");
        for (std::size_t at = 0; at < b.size(); at += piece)
            digest.update(b.data() + at, std::min(piece, b.size() - at));
        benchmark::DoNotOptimize(digest.hex());
    }
    bytes_processed(state);
}
BENCHMARK(BM_DigestPieces)->Arg(16 << 10)->Arg(128 << 10)->Unit(benchmark::kMillisecond);

void BM_GenerateFileChecksum(benchmark::State& state) {
    const std::string& file = content_file();
    for (auto _ : state) benchmark::DoNotOptimize(brenvik::util::generate_file_checksum(file));
    bytes_processed(state);
}
BENCHMARK(BM_GenerateFileChecksum)->Unit(benchmark::kMillisecond);

// The digests a download feeds beside it, in 16 KiB pieces: MD5 alone, and MD5 with SHA-256 (a DRS
// record's checksums), each on a thread of its own.
void BM_DigestThreads(benchmark::State& state) {
    const std::vector<char>& b = content();
    std::vector<std::string> algorithms{"md5"};
    if (state.range(0) > 1) algorithms.emplace_back("sha256");
    constexpr std::size_t piece = 16 << 10;
    for (auto _ : state) {
        brenvik::util::DigestThreads digests(algorithms);
        for (std::size_t at = 0; at < b.size(); at += piece)
            digests.update(b.data() + at, std::min(piece, b.size() - at));
        for (const std::string& algorithm : algorithms) benchmark::DoNotOptimize(digests.hex(algorithm));
    }
    bytes_processed(state);
}
BENCHMARK(BM_DigestThreads)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// The manifest reader on 100,000 rows: parsing alone, and parsing plus building the row jobs.

#include "cli/manifest/manifest.h"
#include "cli/manifest/row_jobs.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using brenvik::cli::Manifest;
using brenvik::cli::RowJob;

// The row count used both to generate the text and to report items per iteration, so the reported
// rate always matches the number of generated lines.
constexpr std::size_t rows = 100'000;

// A drs manifest shaped like a real one: 36-character identifiers, nested paths, MD5s.
const std::string& manifest_text() {
    // Built once on first use and shared by both benchmarks, so generating the 100,000 lines stays
    // outside every timed loop.
    static const std::string text = [] {
        std::string t = "DRS_ID\tFILE_NAME\tPATH\tMD5_CHECKSUM\n";
        // Each formatted row is about 136 characters (a 36-character identifier, the file name,
        // the nested path and 32 hex digits), so the 256-byte buffer never truncates.
        char line[256];
        for (std::size_t i = 0; i < rows; ++i) {
            // The `i % 97` and `i % 9973` fields repeat across rows, so many rows share study and
            // run directories while file names and identifiers stay distinct.
            std::snprintf(
                line, sizeof line,
                "%08zx-0000-4000-8000-%012zx\tsample_%06zu.fastq.gz\t/study_%03zu/run_%05zu/sample_%06zu.fastq.gz"
                "\t%032zx\n",
                i, i * 7919, i, i % 97, i % 9973, i, i * 2654435761u);
            t += line;
        }
        return t;
    }();
    return text;
}

void BM_ParseManifest(benchmark::State& state) {
    const std::string& text = manifest_text();
    for (auto _ : state) {
        Manifest m = brenvik::cli::parse_manifest(text, "bench.tsv");
        // Touching the rows' storage keeps the parse from being optimised away.
        benchmark::DoNotOptimize(m.rows.data());
    }
    // Bytes and rows are both reported, so the result shows throughput and a per-row rate.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(rows));
}
BENCHMARK(BM_ParseManifest)->Unit(benchmark::kMillisecond);

void BM_ParseManifestAndBuildJobs(benchmark::State& state) {
    const std::string& text = manifest_text();
    // The settings and the `drs` type are made once outside the loop, so only parsing and job
    // building are timed.
    const auto run = std::make_shared<const brenvik::cli::RunSettings>(brenvik::cli::RunSettings{
        {"someone", "secret", std::string(40, 't'), std::nullopt}, "/data/out", true, {}, {}});
    const brenvik::cli::DownloadType& drs = *brenvik::cli::find_download_type("drs");
    for (auto _ : state) {
        Manifest m = brenvik::cli::parse_manifest(text, "bench.tsv");
        // The manifest is moved into `build_jobs`, so each iteration parses again and the timing
        // includes both steps.
        std::vector<RowJob> jobs = brenvik::cli::build_jobs(std::move(m), drs, run);
        benchmark::DoNotOptimize(jobs.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(rows));
}
BENCHMARK(BM_ParseManifestAndBuildJobs)->Unit(benchmark::kMillisecond);

}  // namespace

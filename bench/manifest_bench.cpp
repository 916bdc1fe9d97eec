// The manifest reader on 100,000 rows: parsing alone, and parsing plus building the row jobs.

#include "cli/manifest.h"
#include "cli/row_job.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using brenvik::cli::Manifest;
using brenvik::cli::RowJob;

constexpr std::size_t rows = 100'000;

// A drs manifest shaped like a real one: 36-character identifiers, nested paths, MD5s.
const std::string& manifest_text() {
    static const std::string text = [] {
        std::string t = "DRS_ID\tFILE_NAME\tPATH\tMD5_CHECKSUM\n";
        char line[256];
        for (std::size_t i = 0; i < rows; ++i) {
            std::snprintf(line, sizeof line,
                          "%08zx-0000-4000-8000-%012zx\tsample_%06zu.fastq.gz\t/study_%03zu/run_%05zu/sample_%06zu.fastq.gz"
                          "\t%032zx\n",
                          i, i * 7919, i, i % 97, i % 9973, i, i * 2654435761u);
            t += line;
        }
        return t;
    }();
    return text;
}

// The job building of cli::main (a function of its own file there), step for step: columns looked
// up once, then one RowJob per row with its own copy of the user record.
std::vector<RowJob> build_jobs(const Manifest& manifest, const brenvik::api::User& user) {
    const std::size_t id = manifest.column("DRS_ID");
    const std::size_t name = manifest.column("FILE_NAME");
    const std::size_t path = manifest.column("PATH");
    const std::size_t checksum = manifest.column("MD5_CHECKSUM");
    std::vector<RowJob> jobs;
    jobs.reserve(manifest.rows.size());
    for (std::size_t row = 0; row < manifest.rows.size(); ++row) {
        jobs.push_back(RowJob{user, manifest.cell(row, id), manifest.cell(row, name), manifest.cell(row, path),
                              manifest.cell(row, checksum), "/data/out", true});
    }
    return jobs;
}

void BM_ParseManifest(benchmark::State& state) {
    const std::string& text = manifest_text();
    for (auto _ : state) {
        Manifest m = brenvik::cli::parse_manifest(text, "bench.tsv");
        benchmark::DoNotOptimize(m.rows.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(rows));
}
BENCHMARK(BM_ParseManifest)->Unit(benchmark::kMillisecond);

void BM_ParseManifestAndBuildJobs(benchmark::State& state) {
    const std::string& text = manifest_text();
    const brenvik::api::User user{"someone", "secret", std::string(40, 't'), std::nullopt};
    for (auto _ : state) {
        const Manifest m = brenvik::cli::parse_manifest(text, "bench.tsv");
        std::vector<RowJob> jobs = build_jobs(m, user);
        benchmark::DoNotOptimize(jobs.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(rows));
}
BENCHMARK(BM_ParseManifestAndBuildJobs)->Unit(benchmark::kMillisecond);

}  // namespace

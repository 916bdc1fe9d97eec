#pragma once

#include "cli/manifest/row_job.h"

#include <span>
#include <string>

namespace brenvik::cli {

// A download method: the manifest columns it reads and the row worker that fetches a row.
struct DownloadType {
    const char* name;
    const char* id_column;
    const char* file_name_column;
    const char* path_column;
    const char* checksum_column;
    JobWorker worker;
    // In the main process, before the pool starts: what the workers prepare beside their rows.
    void (*prepare_workers)(const RunSettings& run) = nullptr;
};

// Every type, in the order the help and the errors name them.
std::span<const DownloadType> download_types();

// The type called `name` ("drs" or "aspera"), or nullptr.
const DownloadType* find_download_type(const std::string& name);

}  // namespace brenvik::cli

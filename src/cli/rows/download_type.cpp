/*
 * Holds a fixed table of the download methods, each giving its manifest column names, its row
 * worker and an optional preparation step, which only "drs" has. Lookup is an exact,
 * case-sensitive match on the name.
 */
#include "cli/rows/download_type.h"

#include "cli/rows/bulk_lookup.h"
#include "cli/rows/process_row_aspera.h"
#include "cli/rows/process_row_drs.h"

#include <string_view>

namespace brenvik::cli {

namespace {
constexpr DownloadType types[] = {
    {"drs", "DRS_ID", "FILE_NAME", "PATH", "MD5_CHECKSUM", run_drs_job, prepare_bulk_requests},
    {"aspera", "file_uuid", "file_name", "path", "generated_md5", run_aspera_job, nullptr},
};
}  // namespace

std::span<const DownloadType> download_types() { return types; }

// The pointer points into the static table, so it stays valid for the whole program. Any other
// name, a different case included, gives nullptr.
const DownloadType* find_download_type(const std::string& name) {
    for (const DownloadType& type : types) {
        if (name == type.name) return &type;
    }
    return nullptr;
}

}  // namespace brenvik::cli

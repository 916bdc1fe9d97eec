#include "cli/record/failed_manifest.h"

#include "cli/manifest/tsv_line.h"

#include <stdexcept>

namespace brenvik::cli {

namespace {

os::ReplacingFile make_file(const std::string& path) {
    try {
        return os::ReplacingFile(path);
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("--failed_manifest: ") + e.what());
    }
}

}  // namespace

FailedManifest::FailedManifest(const std::string& path) : file_(make_file(path)) {}

void FailedManifest::keep(const Manifest& manifest) {
    columns_ = manifest.columns;
    rows_ = manifest.rows;
}

void FailedManifest::write(const std::vector<RowStatus>& statuses) {
    try {
        std::string text = tsv_line(columns_);
        for (std::size_t row = 0; row < rows_.size() && row < statuses.size(); ++row) {
            if (is_left(statuses[row])) text += tsv_line(rows_[row]);
        }
        file_.write(text);
        file_.commit();
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("--failed_manifest: ") + e.what());
    }
}

}  // namespace brenvik::cli

#pragma once

#include <cstdlib>
#include <filesystem>

namespace brenvik::e2e {

// The installation's data directory as start-up finds it (BRENVIK_DATA_DIR), while this lives: for
// tests that run a row worker in their own process.
class DataDirectoryVariable {
public:
    explicit DataDirectoryVariable(const std::filesystem::path& dir) { ::setenv("BRENVIK_DATA_DIR", dir.c_str(), 1); }
    ~DataDirectoryVariable() { ::unsetenv("BRENVIK_DATA_DIR"); }
    DataDirectoryVariable(const DataDirectoryVariable&) = delete;
    DataDirectoryVariable& operator=(const DataDirectoryVariable&) = delete;
};

}  // namespace brenvik::e2e

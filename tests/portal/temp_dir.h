#pragma once

#include <filesystem>
#include <string>

namespace brenvik::portal {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it when this goes.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "brenvik-");
    ~TempDir();
    TempDir(TempDir&& other) noexcept;
    TempDir& operator=(TempDir&&) = delete;
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace brenvik::portal

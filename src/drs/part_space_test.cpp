#include "drs/part_file.h"

#include "drs/drs_error.h"
#include "os/test_mount.h"
#include "util/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>
#include <sys/statvfs.h>

namespace brenvik::drs {
namespace {

namespace fs = std::filesystem;
using util::testing::read_file;
using util::testing::ScratchDirectory;

constexpr std::uint64_t mib = 1 << 20;

std::uint64_t on_disk(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? std::uint64_t(st.st_blocks) * 512 : 0;
}

std::uint64_t free_in(const std::string& dir) {
    struct statvfs st {};
    return ::statvfs(dir.c_str(), &st) == 0 ? std::uint64_t{st.f_bavail} * st.f_frsize : 0;
}

std::vector<std::string> names_in(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

void write(PartFile& part, const std::string& bytes) { part.write(bytes.data(), bytes.size()); }

// What `f` threw as a DrsError, in a child where gtest can't assert: "no error" when it returned.
template <typename F>
std::string drs_error_of(F&& f) {
    try {
        f();
    } catch (const DrsError& e) {
        return e.what();
    }
    return "no error";
}

// The space past the bytes is held, yet the length is only what was written: a run killed now
// leaves a partial file that a later one resumes from its real bytes, never from reserved zeros.
TEST(PartSpace, AReservationHoldsTheSpaceButNeverPassesForBytes) {
    const ScratchDirectory dir("space-kept");
    const std::string target = dir.str() + "/f";
    const std::string bytes(100, 'b');
    std::string part_path;
    {
        PartFile part(target, "\"v1\"");
        write(part, bytes);
        part.reserve(8 * mib);
        part_path = part.path();
        EXPECT_EQ(fs::file_size(part_path), 100u);
        if (on_disk(part_path) < 8 * mib) GTEST_SKIP() << "the scratch file system reserves nothing";
    }  // as a kill leaves it: the partial file and its mark
    std::optional<PartFile> left = PartFile::leftover(target, 8 * mib);
    ASSERT_TRUE(left);
    EXPECT_EQ(left->size(), 100u);
    left->reserve(8 * mib);
    write(*left, "c");
    ASSERT_TRUE(left->commit());
    EXPECT_EQ(read_file(target), bytes + "c");
    // Shorter than the record said: the rest of the space goes back with the commit.
    EXPECT_LT(on_disk(target), mib);
}

struct Refusal {
    const char* name;
    std::uint64_t earlier;  // bytes a partial file holds already
    bool segmented;
    std::string expected;  // the message up to the free space, "<target>" for the target's name
};

// A 2 MiB disk and an 8 MiB file: refused before a byte is written, naming what it needs and what
// is free; an empty partial file goes, and one holding an earlier run's bytes stays as it was.
TEST(PartSpace, AFileTooLargeForTheDiskIsRefusedNamingNeededAndFreeSpace) {
    const Refusal cases[] = {
        {"fresh", 0, false, "not enough space for '<target>': it needs 8.0 MiB (8388608 bytes), "},
        {"resumed", mib, false, "not enough space for '<target>': it needs 7.0 MiB (7340032 bytes) more, "},
        {"segmented", 0, true, "not enough space for '<target>': it needs 8.0 MiB (8388608 bytes), "},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        const ScratchDirectory dir(std::string("space-") + c.name);
        const auto said = os::testing::on_own_disk(dir.str(), "tmpfs", "size=2m", [&]() -> std::string {
            const std::string target = dir.str() + "/big.bin";
            const std::string earlier(c.earlier, 'e');
            if (c.earlier > 0) {
                PartFile first(target, "\"v1\"");
                write(first, earlier);
            }
            std::optional<PartFile> part = c.earlier > 0 ? PartFile::leftover(target, 8 * mib) : std::nullopt;
            if (c.earlier > 0 && !part) return "no leftover";
            if (!part) part.emplace(target, "\"v1\"");
            const std::uint64_t free = free_in(dir.str());
            const std::string error =
                drs_error_of([&] { c.segmented ? part->begin_segments(8 * mib) : part->reserve(8 * mib); });
            std::string expected = c.expected;
            expected.replace(expected.find("<target>"), 8, target);
            expected += "'" + dir.str() + "' has ";
            const std::string tail = " (" + std::to_string(free) + " bytes) free (No space left on device)";
            if (!error.starts_with(expected) || error.find(tail) == std::string::npos) return "message: " + error;
            if (free_in(dir.str()) < free) return "space was kept: " + std::to_string(free - free_in(dir.str()));
            part.reset();
            if (c.earlier == 0) return names_in(dir.path()).empty() ? "" : "files left";
            if (!error.ends_with("; the 1.0 MiB (1048576 bytes) fetched before stay in '" + target + ".part'")) {
                return "message: " + error;
            }
            if (read_file(target + ".part") != earlier) return "the earlier bytes changed";
            std::optional<PartFile> again = PartFile::leftover(target, 8 * mib);
            return again && again->size() == c.earlier ? "" : "the earlier bytes are no longer resumed";
        });
        if (!said) GTEST_SKIP() << "no private tmpfs can be mounted here";
        EXPECT_EQ(*said, "");
    }
}

}  // namespace
}  // namespace brenvik::drs

#include "drs/download_sink.h"

#include "drs/drs_error.h"
#include "os/test_mount.h"
#include "util/test_support.h"

#include <gtest/gtest.h>

#include <optional>

namespace brenvik::drs {
namespace {

namespace fs = std::filesystem;
using util::testing::read_file;
using util::testing::ScratchDirectory;

constexpr std::uint64_t kib = 1024;
constexpr std::uint64_t mib = 1024 * kib;

net::ReplyHead reply(long status, std::string content_range = "", std::string etag = "\"v1\"") {
    net::ReplyHead head;
    head.status = status;
    head.content_range = std::move(content_range);
    head.etag = std::move(etag);
    return head;
}

struct Case {
    const char* what;
    std::optional<std::uint64_t> size;  // the record's, given to reserve_space
    std::uint64_t earlier;              // bytes of a partial file left before, resumed
    net::ReplyHead head;
    std::string error;  // the start of begin()'s DrsError; empty: the body is written
};

// On a 512 KiB disk: a file of more than 1 MiB is refused at the reply's head, before a byte is
// written, for what it lacks; one of at most 1 MiB, or of no known size, reserves nothing and is
// written as it comes (until the disk is full). A 200 to a resume empties the file, which then
// needs its whole size.
TEST(DownloadSinkSpace, TheReplyThatBringsTheBodyReservesItsSpaceFirst) {
    const std::string needs = "not enough space for '<target>': it needs ";
    const Case cases[] = {
        {"no size", std::nullopt, 0, reply(200), ""},
        {"at the limit", mib, 0, reply(200), ""},
        {"past the limit", mib + 1, 0, reply(200), needs + "1.0 MiB (1048577 bytes), "},
        {"resumed", 4 * mib, 100 * kib, reply(206, "bytes 102400-4194303/4194304"),
         needs + "3.9 MiB (4091904 bytes) more, "},
        {"resumed, sent whole", 4 * mib, 100 * kib, reply(200), needs + "4.0 MiB (4194304 bytes), "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ScratchDirectory dir("sink-space");
        const auto said = os::testing::on_own_disk(dir.str(), "tmpfs", "size=512k", [&]() -> std::string {
            const std::string target = dir.str() + "/f.bin";
            const std::string earlier(c.earlier, 'e');
            DownloadSink sink(target, "https://files.test/f", nullptr);
            if (c.earlier > 0) {
                {
                    PartFile part(target, "\"v1\"");
                    part.write(earlier.data(), earlier.size());
                }
                std::optional<PartFile> left = PartFile::leftover(target, c.size);
                if (!left) return "no leftover";
                sink.resume(std::move(*left), c.size);
            }
            if (c.size) sink.reserve_space(*c.size);
            std::string error;
            try {
                sink.begin(c.head);
            } catch (const DrsError& e) {
                error = e.what();
            }
            std::string expected = c.error;
            if (!expected.empty()) expected.replace(expected.find("<target>"), 8, target);
            if (!error.starts_with(expected) || error.empty() != expected.empty()) return "begin: " + error;
            if (!error.empty()) {
                // Kept only when its bytes are still the file's.
                const bool kept = c.head.status == 206;
                if (fs::exists(target + ".part") != kept) return "the partial file is there: " + std::to_string(!kept);
                return !kept || read_file(target + ".part") == earlier ? "" : "the earlier bytes changed";
            }
            const std::string piece(64 * kib, 'x');
            sink.write(piece.data(), piece.size());
            const PartFile* part = sink.part();
            return part && fs::file_size(part->path()) == c.earlier + piece.size() ? "" : "not written";
        });
        if (!said) GTEST_SKIP() << "no private tmpfs can be mounted here";
        EXPECT_EQ(*said, "");
    }
}

}  // namespace
}  // namespace brenvik::drs

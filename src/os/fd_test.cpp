#include "os/fd.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

namespace brenvik::os {
namespace {

// In a child, so the test runner's own streams stay as they are.
TEST(Fd, ClosedStandardDescriptorsBecomeDevNull) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(1);
        ::close(2);
        ensure_standard_descriptors();
        const Fd next(::dup(0));  // the first free descriptor must be above the standard three
        const bool ok = std::filesystem::read_symlink("/proc/self/fd/1") == "/dev/null" &&
                        std::filesystem::read_symlink("/proc/self/fd/2") == "/dev/null" && next.get() > 2;
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace brenvik::os

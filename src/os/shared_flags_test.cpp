#include "os/shared_flags.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

namespace brenvik::os {
namespace {

TEST(SharedFlagsTest, AFlagRaisedInAChildIsRaisedForTheParentAndOnlyOnce) {
    SharedFlags flags;
    EXPECT_FALSE(flags.raised(3));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(flags.raise(3) ? 0 : 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);  // the child raised it first
    EXPECT_TRUE(flags.raised(3));
    EXPECT_FALSE(flags.raise(3));  // already raised, by the child
    EXPECT_FALSE(flags.raised(2));
}

}  // namespace
}  // namespace brenvik::os

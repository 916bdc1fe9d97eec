#include "os/shared_bucket.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace brenvik::os {
namespace {

using namespace std::chrono_literals;
using Clock = SharedBucket::Clock;

// Idle, the budget saves up its burst and no more; past that, every unit costs its share of time.
TEST(SharedBucketTest, AFreshBudgetLetsItsBurstThroughAndThenChargesTimeForTheRest) {
    SharedBucket bucket(1000, 250ms);
    const auto before = Clock::now();
    const auto burst_until = bucket.take(250);
    EXPECT_LE(burst_until, Clock::now());  // the burst: no wait
    const auto until = bucket.take(1000);  // a second's worth more
    const auto after = Clock::now();
    EXPECT_GE(until, before + 1s);
    EXPECT_LE(until, after + 1s);
}

// Processes forked after the budget share it: three takers of 1 MiB each at 2 MiB/s take at least
// 1.5 s less the burst together, where budgets of their own would each be done in a quarter second.
TEST(SharedBucketTest, ChildrenForkedAfterItDrawOnOneBudget) {
    constexpr std::uint64_t rate = 2 << 20;
    constexpr std::uint64_t piece = 16 << 10;
    SharedBucket bucket(rate, 250ms);
    const auto start = Clock::now();
    std::vector<pid_t> children;
    for (int i = 0; i < 3; ++i) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (std::uint64_t taken = 0; taken < (1 << 20); taken += piece)
                std::this_thread::sleep_until(bucket.take(piece));
            ::_exit(0);
        }
        children.push_back(child);
    }
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_GE(Clock::now() - start, 1250ms);
    // The account stands where the children left it: the parent's next take waits for theirs.
    EXPECT_GE(bucket.take(0), start + 1250ms);
}

}  // namespace
}  // namespace brenvik::os

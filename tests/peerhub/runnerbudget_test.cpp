// The bound on the runners that search requests may have started.
#include <gtest/gtest.h>

#include <string>

#include "peerhub/m2mrunnerbudget.h"

namespace {

using Clock = M2MRunnerBudget::Clock;

// Records as many starts as the budget allows for the sender at that time.
int startAllAllowed(M2MRunnerBudget& budget, const std::string& sender, Clock::time_point now) {
    int started = 0;
    while (budget.allows(sender, now) && started < 100) {
        budget.record(sender, now);
        ++started;
    }
    return started;
}

}  // namespace

TEST(RunnerBudget, BoundsTheRunnersOfOneSender) {
    M2MRunnerBudget budget;
    const Clock::time_point t0 = Clock::now();
    EXPECT_EQ(startAllAllowed(budget, "10.77.0.2", t0), M2MRunnerBudget::MAX_RUNNERS_PER_SENDER);
    EXPECT_FALSE(budget.allows("10.77.0.2", t0 + std::chrono::seconds(59)));
    // Another sender is not held back by the first one.
    EXPECT_TRUE(budget.allows("10.77.0.3", t0));
    // The starts leave the window after 60 seconds.
    EXPECT_TRUE(budget.allows("10.77.0.2", t0 + std::chrono::seconds(60)));
    EXPECT_EQ(budget.countFor("10.77.0.2", t0 + std::chrono::seconds(60)), 0);
}

TEST(RunnerBudget, BoundsTheRunnersOfAllSenders) {
    M2MRunnerBudget budget;
    const Clock::time_point t0 = Clock::now();
    int started = 0;
    for (int host = 1; host <= 10; ++host) {
        started += startAllAllowed(budget, "10.77.1." + std::to_string(host), t0 + std::chrono::seconds(host));
    }
    EXPECT_EQ(started, M2MRunnerBudget::MAX_RUNNERS_IN_ALL);
    EXPECT_EQ(budget.countInAll(t0 + std::chrono::seconds(10)), M2MRunnerBudget::MAX_RUNNERS_IN_ALL);
    EXPECT_FALSE(budget.allows("10.77.2.1", t0 + std::chrono::seconds(10)));
    // Hosts 1 to 4 started the first 16 runners at seconds 1 to 4; once the
    // starts of host 1 are older than the window, room is made again.
    EXPECT_FALSE(budget.allows("10.77.2.1", t0 + std::chrono::seconds(60)));
    EXPECT_TRUE(budget.allows("10.77.2.1", t0 + std::chrono::seconds(61)));
    EXPECT_EQ(budget.countInAll(t0 + std::chrono::seconds(61)),
              M2MRunnerBudget::MAX_RUNNERS_IN_ALL - M2MRunnerBudget::MAX_RUNNERS_PER_SENDER);
}

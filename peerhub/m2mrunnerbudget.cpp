// M2MRunnerBudget: the runners started within the last minute, per sender and
// in all, and whether one more may start.
#include "peerhub/m2mrunnerbudget.h"

// Removes from the front only, which works because record() appends: each deque stays oldest first
// as long as callers pass times that never go back. A start exactly 60 seconds old is already
// dropped.
void M2MRunnerBudget::forgetOlderThanWindow(Clock::time_point now) {
    const Clock::time_point oldestKept = now - std::chrono::seconds(WINDOW_SECONDS);
    for (auto it = starts.begin(); it != starts.end();) {
        std::deque<Clock::time_point>& times = it->second;
        while (!times.empty() && times.front() <= oldestKept) {
            times.pop_front();
        }
        // Erasing a sender without remaining times keeps the map from growing with silent senders;
        // erase() returns the next valid iterator.
        it = times.empty() ? starts.erase(it) : std::next(it);
    }
}

int M2MRunnerBudget::countFor(const std::string& sender, Clock::time_point now) {
    forgetOlderThanWindow(now);
    auto it = starts.find(sender);
    return it == starts.end() ? 0 : static_cast<int>(it->second.size());
}

int M2MRunnerBudget::countInAll(Clock::time_point now) {
    forgetOlderThanWindow(now);
    int count = 0;
    for (const auto& entry : starts) {
        count += static_cast<int>(entry.second.size());
    }
    return count;
}

// Reserves nothing, so record() must follow each start. With 3 starts for the sender and 15 in all
// the answer is yes; one more of either makes it no.
bool M2MRunnerBudget::allows(const std::string& sender, Clock::time_point now) {
    return countFor(sender, now) < MAX_RUNNERS_PER_SENDER && countInAll(now) < MAX_RUNNERS_IN_ALL;
}

void M2MRunnerBudget::record(const std::string& sender, Clock::time_point now) {
    starts[sender].push_back(now);
}

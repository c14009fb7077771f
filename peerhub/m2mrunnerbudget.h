// M2MRunnerBudget: how many peerlink runners peerhub may start for search
// requests.
//
// Every valid search request while attaching is enabled records a runner row
// and has the core service start a process, and a search request is a single
// unauthenticated multicast datagram.  Without a bound, a flood of requests
// would fill the object table and the controller with idle peerlink processes
// (each waits up to its attach time-out before ending itself).  The budget
// remembers when peerhub started each runner and allows at most
// MAX_RUNNERS_PER_SENDER per sender address and MAX_RUNNERS_IN_ALL in all
// within the last WINDOW_SECONDS.  It lives only in memory.
#ifndef PEERHUB_M2MRUNNERBUDGET_H
#define PEERHUB_M2MRUNNERBUDGET_H

#include <chrono>
#include <deque>
#include <map>
#include <string>

class M2MRunnerBudget {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr int MAX_RUNNERS_PER_SENDER = 4;
    static constexpr int MAX_RUNNERS_IN_ALL = 16;
    static constexpr int WINDOW_SECONDS = 60;

    // Whether one more runner may be started now for that sender.
    bool allows(const std::string& sender, Clock::time_point now);
    // Remembers a runner started now for that sender.
    void record(const std::string& sender, Clock::time_point now);

    int countFor(const std::string& sender, Clock::time_point now);
    int countInAll(Clock::time_point now);

private:
    // Start times per sender, oldest first.  Only starts within the window
    // are kept, so the map never holds more than MAX_RUNNERS_IN_ALL times.
    std::map<std::string, std::deque<Clock::time_point>> starts;

    void forgetOlderThanWindow(Clock::time_point now);
};

#endif

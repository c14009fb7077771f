// The clock that moves a millisecond at every look (see moving_clock.h).
#include "tests/moving_clock.h"

#include <stdexcept>

extern "C" strata_deadline __real__Z21strata_deadline_afteri(int milliseconds);

namespace {

// The moving clock's instant, or STRATA_NO_DEADLINE while the real one runs.
strata_deadline moving = STRATA_NO_DEADLINE;
long lookCount = 0;

}  // namespace

extern "C" strata_deadline __wrap__Z21strata_deadline_afteri(int milliseconds) {
  if (moving == STRATA_NO_DEADLINE) return __real__Z21strata_deadline_afteri(milliseconds);
  if (++lookCount > MovingClock::kMostLooks) {
    throw std::runtime_error("the clock was looked at more than 100000 times: a loop that never ends");
  }
  moving += 1;
  return moving + (milliseconds > 0 ? milliseconds : 0);
}

MovingClock::MovingClock() {
  moving = __real__Z21strata_deadline_afteri(0);
  lookCount = 0;
}

MovingClock::~MovingClock() { moving = STRATA_NO_DEADLINE; }

long MovingClock::looks() const { return lookCount; }

void MovingClock::advance(long long milliseconds) { moving += milliseconds; }

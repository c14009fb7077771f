// A clock that moves a millisecond at every look, for the tests of a loop
// that must end however slow the CPU: on a slow controller each look at the
// clock comes a little later than the one before, and a loop that takes a
// new reading at every turn may never see two alike.  A test may also move
// it on by seconds at once, to make a time limit pass without waiting.
//
// A test binary that uses it compiles tests/moving_clock.cpp and is linked
// with -Wl,--wrap=_Z21strata_deadline_afteri (strata_deadline_after under
// its mangled name), so that every look from outside libstrata's own timed
// calls comes there.  It is the real clock until a test makes a
// MovingClock, and again once that ends.  While it moves, more looks than
// any choice needs make it throw, so that a loop that never ends fails its
// test instead of holding it.
#ifndef TESTS_MOVING_CLOCK_H
#define TESTS_MOVING_CLOCK_H

#include "libstrata/Cstylecode.h"

// Moves from the real instant on while it lives.
class MovingClock {
 public:
  // Far more looks than a choice over a table of 17 connections takes, and
  // far fewer than a loop that never ends makes in a moment.
  static const long kMostLooks = 100000;

  MovingClock();
  ~MovingClock();
  MovingClock(const MovingClock&) = delete;
  MovingClock& operator=(const MovingClock&) = delete;
  // The looks at the clock since it began to move.
  long looks() const;
  // Moves it on at once, as a pass that took that long would.
  void advance(long long milliseconds);
};

#endif

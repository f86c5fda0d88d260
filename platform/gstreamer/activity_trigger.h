// Start/stop logic shared by the motion and sound detectors.
#pragma once

#include <cstdint>

namespace vorn::board {

// Turns a stream of "active"/"quiet" observations into start and stop
// events: the trigger starts at the first active observation and stops once
// no activity has been seen for the hold time.
class ActivityTrigger {
 public:
  enum class Change { kNone, kStarted, kStopped };

  // A disabled trigger never starts; disabling a running trigger stops it,
  // so that whoever listens is never left with a start that has no stop.
  Change Configure(bool enabled, uint64_t hold_ns);
  Change Update(bool active, uint64_t now_ns);

  bool enabled() const { return enabled_; }
  bool triggered() const { return triggered_; }

 private:
  bool enabled_ = false;
  bool triggered_ = false;
  uint64_t hold_ns_ = 0;
  uint64_t last_active_ns_ = 0;
};

// Factor applied to every detector duration, read from the environment
// variable VORN_DETECTOR_TIME_SCALE (a positive number, 1 when unset or
// invalid). Tests use it to shorten the minute-long hold times.
double DetectorTimeScale();

// A duration in whole seconds, scaled by DetectorTimeScale(), in nanoseconds.
uint64_t ScaledHoldNs(int64_t seconds);

}  // namespace vorn::board

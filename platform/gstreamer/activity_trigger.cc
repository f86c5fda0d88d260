/*
 * Runs each detector trigger as a two-state machine, where Configure and Update each report
 * whether a start or stop is due. It also turns second counts into hold durations scaled by an
 * environment factor. Update records the time of the last active observation, and the hold is
 * counted from there.
 */
#include "activity_trigger.h"

#include <cmath>
#include <cstdlib>
#include <string>

namespace vorn::board {

ActivityTrigger::Change ActivityTrigger::Configure(bool enabled, uint64_t hold_ns) {
  enabled_ = enabled;
  hold_ns_ = hold_ns;
  if (!enabled_ && triggered_) {
    triggered_ = false;
    return Change::kStopped;
  }
  return Change::kNone;
}

ActivityTrigger::Change ActivityTrigger::Update(bool active, uint64_t now_ns) {
  if (!enabled_) return Change::kNone;
  if (active) {
    last_active_ns_ = now_ns;
    if (!triggered_) {
      triggered_ = true;
      return Change::kStarted;
    }
    return Change::kNone;
  }
  // Time running backwards (a new segment) restarts the hold period.
  if (now_ns < last_active_ns_) last_active_ns_ = now_ns;
  // Example with a 60 s hold and the last activity at 10 s: a quiet observation at 69 s changes
  // nothing, while one at 70 s stops the trigger. With a hold of 0, the first quiet observation
  // stops it.
  if (triggered_ && now_ns - last_active_ns_ >= hold_ns_) {
    triggered_ = false;
    return Change::kStopped;
  }
  return Change::kNone;
}

double DetectorTimeScale() {
  const char* text = std::getenv("VORN_DETECTOR_TIME_SCALE");
  if (text == nullptr || *text == '\0') return 1.0;
  char* end = nullptr;
  const double scale = std::strtod(text, &end);
  // Trailing text such as "0.5x", infinities, NaN, zero and negative numbers all fall back to 1.
  if (end == text || *end != '\0' || !std::isfinite(scale) || scale <= 0.0) return 1.0;
  return scale;
}

uint64_t ScaledHoldNs(int64_t seconds) {
  if (seconds <= 0) return 0;
  const double ns = static_cast<double>(seconds) * 1e9 * DetectorTimeScale();
  // 1.8e19 lies just below 2^64, so larger products saturate instead of being converted out of
  // range.
  if (ns >= 1.8e19) return UINT64_MAX;
  return static_cast<uint64_t>(ns);
}

}  // namespace vorn::board

#include "media_clock.h"

namespace vorn::board {

std::optional<GstClockTime> PlayingRunningTime(GstElement* element) {
  // The state, the clock and the base time are read together: the element
  // reaches PLAYING only after its base time is set.
  GST_OBJECT_LOCK(element);
  GstClock* clock = GST_STATE(element) == GST_STATE_PLAYING && element->clock != nullptr
                        ? GST_CLOCK(gst_object_ref(element->clock))
                        : nullptr;
  const GstClockTime base = element->base_time;
  GST_OBJECT_UNLOCK(element);
  if (clock == nullptr) return std::nullopt;
  const GstClockTime now = gst_clock_get_time(clock);
  gst_object_unref(clock);
  return now > base ? now - base : 0;
}

}  // namespace vorn::board

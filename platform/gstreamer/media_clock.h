// The running time of one element, read from outside its streaming thread.
#pragma once

#include <gst/gst.h>

#include <optional>

namespace vorn::board {

// The element's running time now, once it plays; nothing before. A
// pipeline going to PLAYING hands its clock to every element first and
// gives each its base time only as it reaches that element, so an element
// that has a clock but does not play yet may still hold a base time of 0.
std::optional<GstClockTime> PlayingRunningTime(GstElement* element);

}  // namespace vorn::board

// The clock that the capture element burns into its frames.
#pragma once

#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <string>

// Zone of the clock from an Area/Location identifier; an identifier the
// system does not know (or none) gives UTC.  The caller owns the result.
GTimeZone* NewClockTimeZone(const char* identifier);

// "hours:minutes:seconds/day.month.year" of `when` (19 characters).
std::string ClockText(GDateTime* when);

// Top left corner of the clock text: 32 pixels from the right edge and
// 38 rows from the bottom of the frame.
struct ClockPosition {
  unsigned x;
  unsigned y;
};
// False when a text of `length` characters does not fit into the frame there.
bool FindClockPosition(unsigned width, unsigned height, std::size_t length, ClockPosition* position);

// Draws the current time in `zone` into the NV12 frame; a frame too small to
// hold the text is left as it is.  Returns whether the clock was drawn.
bool DrawClock(std::uint8_t* frame, unsigned width, unsigned height, GTimeZone* zone);

// What the motion and sound detectors share: reading the fields of the
// settings events sent by the media daemon, their clock, their level
// properties and their messages.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <string>

#include "activity_trigger.h"

namespace vorn::board {

// An integer field of any integer type (or a double, truncated). Leaves
// *value alone and returns false when the field is missing or not a number.
bool ReadIntField(const GstStructure* structure, const char* field, int64_t* value);

// A double field; integer fields are accepted too.
bool ReadDoubleField(const GstStructure* structure, const char* field, double* value);

// The detector's clock: the running time of a buffer, or the monotonic
// clock for a buffer without time.
GstClockTime DetectorTime(const GstSegment& segment, GstClockTime pts);

// Installs a read-only property that gives the address of a level variable.
void InstallAddressProperty(GObjectClass* klass, guint id, const char* name, const char* nick, const char* blurb);

// Posts "<detector>_start" {level (gint64)} or "<detector>_stop" {} from the
// element for a started or stopped trigger; nothing for kNone. Only 64-bit
// integer and string fields are used, the types the media daemon reads.
void PostActivityChange(GstElement* element, const char* detector, ActivityTrigger::Change change, double level);

}  // namespace vorn::board

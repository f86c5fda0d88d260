/*
 * Provides stateless helpers for the detector elements. They read numeric settings fields whatever
 * their GType, choose a buffer's clock time and install pointer properties. They also turn trigger
 * changes into element messages.
 */
#include "detector_support.h"

namespace vorn::board {

bool ReadIntField(const GstStructure* structure, const char* field, int64_t* value) {
  const GValue* v = gst_structure_get_value(structure, field);
  if (v == nullptr) return false;
  switch (G_VALUE_TYPE(v)) {
    case G_TYPE_INT:
      *value = g_value_get_int(v);
      return true;
    case G_TYPE_UINT:
      *value = g_value_get_uint(v);
      return true;
    case G_TYPE_INT64:
      *value = g_value_get_int64(v);
      return true;
    case G_TYPE_UINT64:
      *value = static_cast<int64_t>(g_value_get_uint64(v));
      return true;
    case G_TYPE_LONG:
      *value = g_value_get_long(v);
      return true;
    case G_TYPE_DOUBLE:
      *value = static_cast<int64_t>(g_value_get_double(v));
      return true;
    case G_TYPE_BOOLEAN:
      *value = g_value_get_boolean(v) ? 1 : 0;
      // A boolean reads as 1 or 0, so TRUE counts the same as an integer 1.
      return true;
    default:
      return false;
  }
}

bool ReadDoubleField(const GstStructure* structure, const char* field, double* value) {
  const GValue* v = gst_structure_get_value(structure, field);
  if (v == nullptr) return false;
  if (G_VALUE_TYPE(v) == G_TYPE_DOUBLE) {
    *value = g_value_get_double(v);
    return true;
  }
  if (G_VALUE_TYPE(v) == G_TYPE_FLOAT) {
    *value = g_value_get_float(v);
    return true;
  }
  int64_t integer = 0;
  // Falls back to the integer types, booleans included; strings and other types fail and leave
  // *value unchanged.
  if (!ReadIntField(structure, field, &integer)) return false;
  *value = static_cast<double>(integer);
  return true;
}

GstClockTime DetectorTime(const GstSegment& segment, GstClockTime pts) {
  const GstClockTime running_time = gst_segment_to_running_time(&segment, GST_FORMAT_TIME, pts);
  // The running time is invalid for a pts of GST_CLOCK_TIME_NONE or one outside the segment; the
  // monotonic clock, in microseconds, is then converted to nanoseconds.
  if (GST_CLOCK_TIME_IS_VALID(running_time)) return running_time;
  return static_cast<GstClockTime>(g_get_monotonic_time()) * GST_USECOND;
}

void InstallAddressProperty(GObjectClass* klass, guint id, const char* name, const char* nick, const char* blurb) {
  // Names with "_" are not canonical, so only nick and blurb are static.
  g_object_class_install_property(
      klass, id,
      g_param_spec_pointer(name, nick, blurb,
                           static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_NICK | G_PARAM_STATIC_BLURB)));
}

void PostActivityChange(GstElement* element, const char* detector, ActivityTrigger::Change change, double level) {
  using Change = ActivityTrigger::Change;
  if (change == Change::kNone) return;
  // For example, detector "acousto" with kStarted gives the name "acousto_start".
  const std::string name = std::string(detector) + (change == Change::kStarted ? "_start" : "_stop");
  GstStructure* s = gst_structure_new_empty(name.c_str());
  // Only a start carries a level, truncated toward zero, so -30.7 dBFS is posted as -30; a stop
  // has an empty structure.
  if (change == Change::kStarted) gst_structure_set(s, "level", G_TYPE_INT64, static_cast<gint64>(level), nullptr);
  GST_INFO_OBJECT(element, "%s at level %.2f", name.c_str(), level);
  // The new message takes ownership of the structure, and posting takes ownership of the message.
  gst_element_post_message(element, gst_message_new_element(GST_OBJECT(element), s));
}

}  // namespace vorn::board

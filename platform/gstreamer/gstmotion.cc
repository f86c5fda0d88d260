// Passes NV12 video through and measures motion as the mean change of the
// luma inside the configured zone between consecutive frames, in percent.
// The current level and its time stamp live at fixed addresses (properties
// "pmotion_level" and "pmotion_level_pts") that the media daemon samples.
//
// The custom downstream event "motion_state_enable" configures detection:
//   state_enable (int, 1 on), zone_x, zone_y, zone_width, zone_height (int,
//   pixels; a zone without size covers the picture), zone_range (int,
//   accepted, not used), duration (int, seconds of quiet before the stop,
//   scaled by VORN_DETECTOR_TIME_SCALE), threshold (double, percent).
// The event is consumed here. While enabled, a level above the threshold
// posts the element message "motion_start" {level (gint64, percent)}; after
// "duration" seconds without such a level, "motion_stop" {}. Disabling a
// running detector posts "motion_stop".

#include "gstmotion.h"

#include "activity_meters.h"
#include "activity_trigger.h"
#include "detector_support.h"

GST_DEBUG_CATEGORY_STATIC(gst_vorn_motion_debug);
#define GST_CAT_DEFAULT gst_vorn_motion_debug

namespace {

enum { PROP_0, PROP_PMOTION_LEVEL, PROP_PMOTION_LEVEL_PTS };

#define MOTION_CAPS GST_VIDEO_CAPS_MAKE("NV12")
GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS(MOTION_CAPS));
GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(MOTION_CAPS));

// Detection state; touched only under the sink pad's stream lock (buffers
// and serialized events).
struct MotionState {
  vorn::board::LumaChangeMeter meter;
  vorn::board::ActivityTrigger trigger;
  double threshold = 100.0;
};

}  // namespace

struct _GstVornMotion {
  GstVideoFilter parent;
  // Published for the media daemon's levels thread: written once per frame
  // on the streaming thread, valid for the life of the element.
  gdouble level;
  guint64 level_pts;
  MotionState* state;
};

G_DEFINE_TYPE(GstVornMotion, gst_vorn_motion, GST_TYPE_VIDEO_FILTER)
GST_ELEMENT_REGISTER_DEFINE(motion, "motion", GST_RANK_NONE, GST_TYPE_VORN_MOTION)

static void apply_settings(GstVornMotion* self, const GstStructure* s) {
  MotionState* state = self->state;
  int64_t enable = 0, x = 0, y = 0, width = 0, height = 0, duration = 0;
  vorn::board::ReadIntField(s, "state_enable", &enable);
  vorn::board::ReadIntField(s, "zone_x", &x);
  vorn::board::ReadIntField(s, "zone_y", &y);
  vorn::board::ReadIntField(s, "zone_width", &width);
  vorn::board::ReadIntField(s, "zone_height", &height);
  vorn::board::ReadIntField(s, "duration", &duration);
  vorn::board::ReadDoubleField(s, "threshold", &state->threshold);
  auto clamp_int = [](int64_t v) { return static_cast<int>(CLAMP(v, 0, G_MAXINT)); };
  state->meter.SetZone({clamp_int(x), clamp_int(y), clamp_int(width), clamp_int(height)});
  GST_INFO_OBJECT(self,
                  "detection %s, zone %" G_GINT64_FORMAT ",%" G_GINT64_FORMAT " %" G_GINT64_FORMAT "x%" G_GINT64_FORMAT
                  ", threshold %.2f, duration %" G_GINT64_FORMAT " s",
                  enable == 1 ? "on" : "off", x, y, width, height, state->threshold, duration);
  vorn::board::PostActivityChange(GST_ELEMENT(self), "motion",
                                  state->trigger.Configure(enable == 1, vorn::board::ScaledHoldNs(duration)),
                                  self->level);
}

static gboolean gst_vorn_motion_sink_event(GstBaseTransform* trans, GstEvent* event) {
  auto* self = GST_VORN_MOTION(trans);
  if (GST_EVENT_TYPE(event) == GST_EVENT_CUSTOM_DOWNSTREAM && gst_event_has_name(event, "motion_state_enable")) {
    apply_settings(self, gst_event_get_structure(event));
    gst_event_unref(event);
    return TRUE;
  }
  if (GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_STOP || GST_EVENT_TYPE(event) == GST_EVENT_SEGMENT)
    self->state->meter.Reset();
  return GST_BASE_TRANSFORM_CLASS(gst_vorn_motion_parent_class)->sink_event(trans, event);
}

static gboolean gst_vorn_motion_set_info(GstVideoFilter* filter, GstCaps*, GstVideoInfo*, GstCaps*, GstVideoInfo*) {
  GST_VORN_MOTION(filter)->state->meter.Reset();
  return TRUE;
}

static GstFlowReturn gst_vorn_motion_transform_frame_ip(GstVideoFilter* filter, GstVideoFrame* frame) {
  auto* self = GST_VORN_MOTION(filter);
  MotionState* state = self->state;
  const double level = state->meter.Measure(static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(frame, 0)),
                                            GST_VIDEO_FRAME_PLANE_STRIDE(frame, 0), GST_VIDEO_FRAME_WIDTH(frame),
                                            GST_VIDEO_FRAME_HEIGHT(frame));
  const GstClockTime pts = GST_BUFFER_PTS(frame->buffer);
  self->level = level;
  if (GST_CLOCK_TIME_IS_VALID(pts)) self->level_pts = pts;

  const GstClockTime now = vorn::board::DetectorTime(GST_BASE_TRANSFORM(self)->segment, pts);
  vorn::board::PostActivityChange(GST_ELEMENT(self), "motion", state->trigger.Update(level > state->threshold, now),
                                  level);
  return GST_FLOW_OK;
}

static void gst_vorn_motion_get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
  auto* self = GST_VORN_MOTION(object);
  switch (id) {
    case PROP_PMOTION_LEVEL:
      g_value_set_pointer(value, &self->level);
      break;
    case PROP_PMOTION_LEVEL_PTS:
      g_value_set_pointer(value, &self->level_pts);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

static void gst_vorn_motion_finalize(GObject* object) {
  delete GST_VORN_MOTION(object)->state;
  G_OBJECT_CLASS(gst_vorn_motion_parent_class)->finalize(object);
}

static void gst_vorn_motion_class_init(GstVornMotionClass* klass) {
  auto* gobject_class = G_OBJECT_CLASS(klass);
  auto* element_class = GST_ELEMENT_CLASS(klass);
  auto* trans_class = GST_BASE_TRANSFORM_CLASS(klass);
  auto* filter_class = GST_VIDEO_FILTER_CLASS(klass);

  gobject_class->get_property = gst_vorn_motion_get_property;
  gobject_class->finalize = gst_vorn_motion_finalize;
  vorn::board::InstallAddressProperty(
      gobject_class, PROP_PMOTION_LEVEL, "pmotion_level", "Motion level address",
      "Address of the current motion level (gdouble, percent), valid while the element exists");
  vorn::board::InstallAddressProperty(
      gobject_class, PROP_PMOTION_LEVEL_PTS, "pmotion_level_pts", "Motion level time address",
      "Address of the time stamp of that level (guint64, ns), valid while the element exists");

  gst_element_class_add_static_pad_template(element_class, &sink_template);
  gst_element_class_add_static_pad_template(element_class, &src_template);
  gst_element_class_set_static_metadata(element_class, "Motion detector (board stand-in)", "Filter/Analyzer/Video",
                                        "Measures the luma change inside a zone and posts motion_start/motion_stop",
                                        "Vorn recorder team");

  trans_class->sink_event = gst_vorn_motion_sink_event;
  trans_class->transform_ip_on_passthrough = TRUE;
  filter_class->set_info = gst_vorn_motion_set_info;
  filter_class->transform_frame_ip = gst_vorn_motion_transform_frame_ip;
  GST_DEBUG_CATEGORY_INIT(gst_vorn_motion_debug, "motion", 0, "board motion detector stand-in");
}

static void gst_vorn_motion_init(GstVornMotion* self) {
  self->state = new MotionState();
  gst_base_transform_set_passthrough(GST_BASE_TRANSFORM(self), TRUE);
  gst_base_transform_set_in_place(GST_BASE_TRANSFORM(self), TRUE);
  // Every frame goes on to the recorder: no dropping of late frames.
  gst_base_transform_set_qos_enabled(GST_BASE_TRANSFORM(self), FALSE);
}

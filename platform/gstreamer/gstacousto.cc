// Passes interleaved S16LE audio through and measures the RMS level of every
// buffer over all its channels, in dBFS (never below -96) and in sample
// units. The current levels and their time stamp live at fixed addresses
// (properties "paudio_level_db", "paudio_level_raw", "paudio_level_pts")
// that the media daemon samples. With "acousto_enable" false nothing is
// measured and the levels stay at silence.
//
// The custom downstream event "acousto_state_enable" configures detection:
//   state_enable (int, 1 on), duration (int, seconds of quiet before the
//   stop, scaled by VORN_DETECTOR_TIME_SCALE), threshold (double, dBFS).
// The event is consumed here. While enabled, a level above the threshold
// posts the element message "acousto_start" {level (gint64, dBFS)}; after
// "duration" seconds without such a level, "acousto_stop" {}. Disabling a
// running detector posts "acousto_stop".

#include "gstacousto.h"

#include "activity_meters.h"
#include "activity_trigger.h"
#include "detector_support.h"

GST_DEBUG_CATEGORY_STATIC(gst_vorn_acousto_debug);
#define GST_CAT_DEFAULT gst_vorn_acousto_debug

namespace {

enum { PROP_0, PROP_ACOUSTO_ENABLE, PROP_PAUDIO_LEVEL_DB, PROP_PAUDIO_LEVEL_RAW, PROP_PAUDIO_LEVEL_PTS };

#define ACOUSTO_CAPS \
  "audio/x-raw, format=(string)S16LE, layout=(string)interleaved, rate=(int)[1, MAX], channels=(int)[1, MAX]"
GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS(ACOUSTO_CAPS));
GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(ACOUSTO_CAPS));

// Detection state; touched only under the sink pad's stream lock.
struct AcoustoState {
  vorn::board::ActivityTrigger trigger;
  double threshold = 0.0;
};

}  // namespace

struct _GstVornAcousto {
  GstAudioFilter parent;
  gboolean enable;  // object lock
  // Published for the media daemon's levels thread, valid for the life of
  // the element; written on the streaming thread.
  gdouble level_db;
  gint32 level_raw;
  guint64 level_pts;
  AcoustoState* state;
};

G_DEFINE_TYPE(GstVornAcousto, gst_vorn_acousto, GST_TYPE_AUDIO_FILTER)
GST_ELEMENT_REGISTER_DEFINE(acousto, "acousto", GST_RANK_NONE, GST_TYPE_VORN_ACOUSTO)

static void apply_settings(GstVornAcousto* self, const GstStructure* s) {
  AcoustoState* state = self->state;
  int64_t enable = 0, duration = 0;
  vorn::board::ReadIntField(s, "state_enable", &enable);
  vorn::board::ReadIntField(s, "duration", &duration);
  vorn::board::ReadDoubleField(s, "threshold", &state->threshold);
  GST_INFO_OBJECT(self, "detection %s, threshold %.1f dBFS, duration %" G_GINT64_FORMAT " s",
                  enable == 1 ? "on" : "off", state->threshold, duration);
  vorn::board::PostActivityChange(GST_ELEMENT(self), "acousto",
                                  state->trigger.Configure(enable == 1, vorn::board::ScaledHoldNs(duration)),
                                  self->level_db);
}

static gboolean gst_vorn_acousto_sink_event(GstBaseTransform* trans, GstEvent* event) {
  if (GST_EVENT_TYPE(event) == GST_EVENT_CUSTOM_DOWNSTREAM && gst_event_has_name(event, "acousto_state_enable")) {
    apply_settings(GST_VORN_ACOUSTO(trans), gst_event_get_structure(event));
    gst_event_unref(event);
    return TRUE;
  }
  return GST_BASE_TRANSFORM_CLASS(gst_vorn_acousto_parent_class)->sink_event(trans, event);
}

static GstFlowReturn gst_vorn_acousto_transform_ip(GstBaseTransform* trans, GstBuffer* buffer) {
  auto* self = GST_VORN_ACOUSTO(trans);
  GST_OBJECT_LOCK(self);
  const gboolean enable = self->enable;
  GST_OBJECT_UNLOCK(self);
  if (!enable) return GST_FLOW_OK;

  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return GST_FLOW_OK;
  const auto level = vorn::board::MeasureSoundLevel(reinterpret_cast<const int16_t*>(map.data), map.size / 2);
  gst_buffer_unmap(buffer, &map);

  const GstClockTime pts = GST_BUFFER_PTS(buffer);
  self->level_db = level.dbfs;
  self->level_raw = level.raw;
  if (GST_CLOCK_TIME_IS_VALID(pts)) self->level_pts = pts;

  const GstClockTime now = vorn::board::DetectorTime(trans->segment, pts);
  vorn::board::PostActivityChange(GST_ELEMENT(self), "acousto",
                                  self->state->trigger.Update(level.dbfs > self->state->threshold, now), level.dbfs);
  return GST_FLOW_OK;
}

static void gst_vorn_acousto_set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
  auto* self = GST_VORN_ACOUSTO(object);
  switch (id) {
    case PROP_ACOUSTO_ENABLE:
      GST_OBJECT_LOCK(self);
      self->enable = g_value_get_boolean(value);
      GST_OBJECT_UNLOCK(self);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

static void gst_vorn_acousto_get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
  auto* self = GST_VORN_ACOUSTO(object);
  switch (id) {
    case PROP_ACOUSTO_ENABLE:
      GST_OBJECT_LOCK(self);
      g_value_set_boolean(value, self->enable);
      GST_OBJECT_UNLOCK(self);
      break;
    case PROP_PAUDIO_LEVEL_DB:
      g_value_set_pointer(value, &self->level_db);
      break;
    case PROP_PAUDIO_LEVEL_RAW:
      g_value_set_pointer(value, &self->level_raw);
      break;
    case PROP_PAUDIO_LEVEL_PTS:
      g_value_set_pointer(value, &self->level_pts);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

static void gst_vorn_acousto_finalize(GObject* object) {
  delete GST_VORN_ACOUSTO(object)->state;
  G_OBJECT_CLASS(gst_vorn_acousto_parent_class)->finalize(object);
}

static void gst_vorn_acousto_class_init(GstVornAcoustoClass* klass) {
  auto* gobject_class = G_OBJECT_CLASS(klass);
  auto* element_class = GST_ELEMENT_CLASS(klass);
  auto* trans_class = GST_BASE_TRANSFORM_CLASS(klass);

  gobject_class->set_property = gst_vorn_acousto_set_property;
  gobject_class->get_property = gst_vorn_acousto_get_property;
  gobject_class->finalize = gst_vorn_acousto_finalize;
  g_object_class_install_property(
      gobject_class, PROP_ACOUSTO_ENABLE,
      g_param_spec_boolean("acousto_enable", "Measuring enabled", "Measure the sound level", TRUE,
                           static_cast<GParamFlags>(G_PARAM_READWRITE | GST_PARAM_MUTABLE_PLAYING |
                                                    G_PARAM_STATIC_NICK | G_PARAM_STATIC_BLURB)));
  vorn::board::InstallAddressProperty(
      gobject_class, PROP_PAUDIO_LEVEL_DB, "paudio_level_db", "Level address (dB)",
      "Address of the current RMS level (gdouble, dBFS), valid while the element exists");
  vorn::board::InstallAddressProperty(
      gobject_class, PROP_PAUDIO_LEVEL_RAW, "paudio_level_raw", "Level address (raw)",
      "Address of the current RMS level (gint32, sample units), valid while the element exists");
  vorn::board::InstallAddressProperty(
      gobject_class, PROP_PAUDIO_LEVEL_PTS, "paudio_level_pts", "Level time address",
      "Address of the time stamp of those levels (guint64, ns), valid while the element exists");

  gst_element_class_add_static_pad_template(element_class, &sink_template);
  gst_element_class_add_static_pad_template(element_class, &src_template);
  gst_element_class_set_static_metadata(element_class, "Sound detector (board stand-in)", "Filter/Analyzer/Audio",
                                        "Measures the RMS level and posts acousto_start/acousto_stop",
                                        "Vorn recorder team");

  trans_class->sink_event = gst_vorn_acousto_sink_event;
  trans_class->transform_ip = gst_vorn_acousto_transform_ip;
  trans_class->transform_ip_on_passthrough = TRUE;
  GST_DEBUG_CATEGORY_INIT(gst_vorn_acousto_debug, "acousto", 0, "board sound detector stand-in");
}

static void gst_vorn_acousto_init(GstVornAcousto* self) {
  self->enable = TRUE;
  self->level_db = vorn::board::kSilenceDbfs;
  self->state = new AcoustoState();
  gst_base_transform_set_passthrough(GST_BASE_TRANSFORM(self), TRUE);
  gst_base_transform_set_in_place(GST_BASE_TRANSFORM(self), TRUE);
}

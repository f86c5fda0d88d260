// A live source of interleaved S16LE audio at the negotiated rate and
// channel count, paced by the pipeline clock like a sound card. What it
// "hears" is set by a control file (see tone_source.h): silence or a sine
// tone. The file is the "control-file" property, else the environment
// variable VORN_ALSASRC_CONTROL; when that names a directory, the file named
// after the device ("hw:1") inside it. It is read again every 100 ms.
//
// "device", "buffer-time", "latency-time" and "provide-clock" are those of
// the ALSA source: buffers hold "latency-time" of audio, the reported
// latency is one buffer (at most "buffer-time"), and no clock is provided.
// Time stamps start at the running time of the first buffer and advance by
// the sample count, so the source also behaves when added to a pipeline that
// has long been playing.

#include "gstalsasrcstandin.h"

#include <cstdlib>
#include <string>

#include "tone_source.h"

GST_DEBUG_CATEGORY_STATIC(gst_vorn_alsa_src_debug);
#define GST_CAT_DEFAULT gst_vorn_alsa_src_debug

namespace {

// GObject property ids must be nonzero, so PROP_0 only holds the zero slot.
enum { PROP_0, PROP_DEVICE, PROP_BUFFER_TIME, PROP_LATENCY_TIME, PROP_PROVIDE_CLOCK, PROP_CONTROL_FILE };

// Microseconds: a 200 ms ring and 10 ms per buffer, so at 16000 Hz mono each buffer is 160 frames,
// 320 bytes.
constexpr gint64 kDefaultBufferTimeUs = 200000;
constexpr gint64 kDefaultLatencyTimeUs = 10000;
// Measured in stream position (samples produced), not wall time, so the control file is reread
// after every 100 ms of audio.
constexpr GstClockTime kControlPeriod = 100 * GST_MSECOND;

// Within these ranges, fixate prefers 16000 Hz mono.
GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("audio/x-raw, format=(string)S16LE, layout=(string)interleaved, rate=(int)[8000, 96000], "
                    "channels=(int)[1, 2]"));

// Capture state, touched by the streaming thread between start and stop.
struct Capture {
  vorn::board::ToneGenerator generator;
  vorn::board::ToneSetting setting;
  std::string control_file;
  // Zero until set_caps succeeds; create refuses to run while it is zero.
  int rate = 0;
  int channels = 0;
  // Frames produced since start; every position, offset and duration is derived from this total.
  guint64 samples = 0;
  // NONE until the first buffer, then the running time at which capture began.
  GstClockTime origin = GST_CLOCK_TIME_NONE;
  // Position at or after which refresh_setting runs again.
  GstClockTime next_control_check = 0;
};

}  // namespace

struct _GstVornAlsaSrc {
  GstPushSrc parent;
  // Settings (object lock).
  gchar* device;
  gint64 buffer_time_us;
  gint64 latency_time_us;
  gboolean provide_clock;
  gchar* control_file;
  // Allocated in init, reset in start, deleted in finalize.
  Capture* capture;
};

G_DEFINE_TYPE(GstVornAlsaSrc, gst_vorn_alsa_src, GST_TYPE_PUSH_SRC)
GST_ELEMENT_REGISTER_DEFINE(alsasrc, "alsasrc", GST_RANK_NONE, GST_TYPE_VORN_ALSA_SRC)

static void refresh_setting(GstVornAlsaSrc* self, Capture* capture) {
  const auto setting = vorn::board::ReadToneSetting(capture->control_file);
  // Before the first buffer the generator is configured even when the setting is unchanged, so it
  // matches the negotiated rate and channels.
  if (setting == capture->setting && capture->samples > 0) return;
  capture->setting = setting;
  capture->generator.Configure(setting, capture->rate, capture->channels);
  GST_INFO_OBJECT(self, "now %s", setting.tone ? "a tone" : "silence");
}

// Copies the strings under the object lock, then falls back to VORN_ALSASRC_CONTROL only when the
// property is unset or empty. Resetting the Capture clears samples, origin and rate, so the first
// buffer after a restart is again marked DISCONT and takes a new origin; caps are set after start,
// which fills rate in again.
static gboolean gst_vorn_alsa_src_start(GstBaseSrc* src) {
  auto* self = GST_VORN_ALSA_SRC(src);
  GST_OBJECT_LOCK(self);
  std::string configured = self->control_file ? self->control_file : "";
  const std::string device = self->device ? self->device : "";
  GST_OBJECT_UNLOCK(self);
  if (configured.empty()) {
    const char* env = std::getenv("VORN_ALSASRC_CONTROL");
    if (env != nullptr) configured = env;
  }
  *self->capture = Capture{};
  self->capture->control_file = vorn::board::ControlFileFor(configured, device);
  GST_INFO_OBJECT(self, "device %s, control file \"%s\"", device.c_str(), self->capture->control_file.c_str());
  return TRUE;
}

// Picks the value nearest 16000 Hz and 1 channel that the caps allow. For example, a downstream
// range of [44100, 48000] gives 44100. The parent then fixes any remaining fields.
static GstCaps* gst_vorn_alsa_src_fixate(GstBaseSrc* src, GstCaps* caps) {
  caps = gst_caps_make_writable(caps);
  GstStructure* s = gst_caps_get_structure(caps, 0);
  gst_structure_fixate_field_nearest_int(s, "rate", 16000);
  gst_structure_fixate_field_nearest_int(s, "channels", 1);
  return GST_BASE_SRC_CLASS(gst_vorn_alsa_src_parent_class)->fixate(src, caps);
}

// Rejects caps without positive rate and channels. The generator is reconfigured with the current
// setting so an already chosen tone follows the new rate.
static gboolean gst_vorn_alsa_src_set_caps(GstBaseSrc* src, GstCaps* caps) {
  auto* self = GST_VORN_ALSA_SRC(src);
  const GstStructure* s = gst_caps_get_structure(caps, 0);
  gint rate = 0, channels = 0;
  if (!gst_structure_get_int(s, "rate", &rate) || !gst_structure_get_int(s, "channels", &channels) || rate <= 0 ||
      channels <= 0)
    return FALSE;
  self->capture->rate = rate;
  self->capture->channels = channels;
  self->capture->generator.Configure(self->capture->setting, rate, channels);
  return TRUE;
}

// Rounds down. Because positions come from the running total and not from a sum of per-buffer
// durations, rounding never accumulates.
static GstClockTime samples_to_time(const Capture* capture, guint64 samples) {
  return gst_util_uint64_scale_int(samples, GST_SECOND, capture->rate);
}

static GstFlowReturn gst_vorn_alsa_src_create(GstPushSrc* src, GstBuffer** out) {
  auto* self = GST_VORN_ALSA_SRC(src);
  Capture* capture = self->capture;
  if (capture->rate == 0) return GST_FLOW_NOT_NEGOTIATED;

  // The origin is taken once per start. Without a clock, or with a clock not yet past the base
  // time, it stays 0.
  if (!GST_CLOCK_TIME_IS_VALID(capture->origin)) {
    capture->origin = 0;
    if (GstClock* clock = gst_element_get_clock(GST_ELEMENT(self))) {
      const GstClockTime now = gst_clock_get_time(clock);
      const GstClockTime base = gst_element_get_base_time(GST_ELEMENT(self));
      if (now > base) capture->origin = now - base;
      gst_object_unref(clock);
    }
  }
  const GstClockTime position = samples_to_time(capture, capture->samples);
  // The first buffer always rereads the file. With 10 ms buffers, later rereads happen every tenth
  // buffer.
  if (capture->samples == 0 || position >= capture->next_control_check) {
    refresh_setting(self, capture);
    capture->next_control_check = position + kControlPeriod;
  }

  GST_OBJECT_LOCK(self);
  // Read for each buffer, so a change of latency-time takes effect with the next buffer.
  const gint64 latency_us = self->latency_time_us;
  GST_OBJECT_UNLOCK(self);
  // frames = latency_us × rate / 1000000, at least 1. At 22050 Hz and 10000 µs this is 220.5,
  // rounded down to 220. At 8000 Hz and 1 µs it is 0, raised to 1.
  const guint64 frames = MAX(1, gst_util_uint64_scale_int(static_cast<guint64>(latency_us), capture->rate, 1000000));
  // Two bytes per sample, one sample per channel per frame. For example, 160 stereo frames take
  // 640 bytes.
  const gsize bytes = frames * capture->channels * sizeof(int16_t);
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, bytes, nullptr);
  GstMapInfo map;
  gst_buffer_map(buffer, &map, GST_MAP_WRITE);
  capture->generator.Fill(reinterpret_cast<int16_t*>(map.data), frames);
  gst_buffer_unmap(buffer, &map);

  // The duration is the difference of two totals. At 22050 Hz, 220 frames last about 9.977 ms, and
  // the next buffer starts exactly where this one ends.
  const GstClockTime end = samples_to_time(capture, capture->samples + frames);
  GST_BUFFER_PTS(buffer) = capture->origin + position;
  GST_BUFFER_DTS(buffer) = GST_BUFFER_PTS(buffer);
  GST_BUFFER_DURATION(buffer) = end - position;
  // Offsets count frames, not bytes.
  GST_BUFFER_OFFSET(buffer) = capture->samples;
  GST_BUFFER_OFFSET_END(buffer) = capture->samples + frames;
  // Marks the first buffer after each start as a discontinuity.
  if (capture->samples == 0) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DISCONT);
  capture->samples += frames;
  *out = buffer;
  return GST_FLOW_OK;
}

// A sound card delivers a buffer when its last sample has been captured.
static void gst_vorn_alsa_src_get_times(GstBaseSrc*, GstBuffer* buffer, GstClockTime* start, GstClockTime* end) {
  *start = GST_CLOCK_TIME_NONE;
  *end = GST_CLOCK_TIME_NONE;
  // Start is the buffer's end time and end stays NONE, so base source waits until the whole buffer
  // would have been captured before pushing it.
  if (GST_BUFFER_PTS_IS_VALID(buffer) && GST_BUFFER_DURATION_IS_VALID(buffer))
    *start = GST_BUFFER_PTS(buffer) + GST_BUFFER_DURATION(buffer);
}

static gboolean gst_vorn_alsa_src_query(GstBaseSrc* src, GstQuery* query) {
  auto* self = GST_VORN_ALSA_SRC(src);
  if (GST_QUERY_TYPE(query) != GST_QUERY_LATENCY)
    return GST_BASE_SRC_CLASS(gst_vorn_alsa_src_parent_class)->query(src, query);
  GST_OBJECT_LOCK(self);
  // The source is live, with a minimum latency of one buffer. The maximum is buffer-time, but
  // never below the minimum. The defaults give 10 ms and 200 ms. With latency-time 300000 and
  // buffer-time 200000, both are 300 ms.
  const GstClockTime min = static_cast<GstClockTime>(self->latency_time_us) * GST_USECOND;
  const GstClockTime max = MAX(min, static_cast<GstClockTime>(self->buffer_time_us) * GST_USECOND);
  GST_OBJECT_UNLOCK(self);
  gst_query_set_latency(query, TRUE, min, max);
  return TRUE;
}

// Values are only stored here. Device and control file are read at the next start, latency-time at
// the next buffer, buffer-time at the next latency query. Provide-clock is only stored and
// returned.
static void gst_vorn_alsa_src_set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
  auto* self = GST_VORN_ALSA_SRC(object);
  GST_OBJECT_LOCK(self);
  switch (id) {
    case PROP_DEVICE:
      g_free(self->device);
      self->device = g_value_dup_string(value);
      break;
    case PROP_BUFFER_TIME:
      self->buffer_time_us = g_value_get_int64(value);
      break;
    case PROP_LATENCY_TIME:
      self->latency_time_us = g_value_get_int64(value);
      break;
    case PROP_PROVIDE_CLOCK:
      self->provide_clock = g_value_get_boolean(value);
      break;
    case PROP_CONTROL_FILE:
      g_free(self->control_file);
      self->control_file = g_value_dup_string(value);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
  GST_OBJECT_UNLOCK(self);
}

static void gst_vorn_alsa_src_get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
  auto* self = GST_VORN_ALSA_SRC(object);
  GST_OBJECT_LOCK(self);
  switch (id) {
    case PROP_DEVICE:
      g_value_set_string(value, self->device);
      break;
    case PROP_BUFFER_TIME:
      g_value_set_int64(value, self->buffer_time_us);
      break;
    case PROP_LATENCY_TIME:
      g_value_set_int64(value, self->latency_time_us);
      break;
    case PROP_PROVIDE_CLOCK:
      g_value_set_boolean(value, self->provide_clock);
      break;
    case PROP_CONTROL_FILE:
      g_value_set_string(value, self->control_file);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
  GST_OBJECT_UNLOCK(self);
}

static void gst_vorn_alsa_src_finalize(GObject* object) {
  auto* self = GST_VORN_ALSA_SRC(object);
  g_free(self->device);
  g_free(self->control_file);
  // Capture was created with new in init, so it is released with delete.
  delete self->capture;
  G_OBJECT_CLASS(gst_vorn_alsa_src_parent_class)->finalize(object);
}

static void gst_vorn_alsa_src_class_init(GstVornAlsaSrcClass* klass) {
  auto* gobject_class = G_OBJECT_CLASS(klass);
  auto* element_class = GST_ELEMENT_CLASS(klass);
  auto* basesrc_class = GST_BASE_SRC_CLASS(klass);
  auto* pushsrc_class = GST_PUSH_SRC_CLASS(klass);
  gobject_class->set_property = gst_vorn_alsa_src_set_property;
  gobject_class->get_property = gst_vorn_alsa_src_get_property;
  gobject_class->finalize = gst_vorn_alsa_src_finalize;

  // STATIC_STRINGS is valid because every name, nick and blurb below is a string literal.
  constexpr auto kReadWrite = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  g_object_class_install_property(
      gobject_class, PROP_DEVICE,
      g_param_spec_string("device", "Device", "ALSA device, as hw:N", "default", kReadWrite));
  g_object_class_install_property(
      gobject_class, PROP_BUFFER_TIME,
      g_param_spec_int64("buffer-time", "Buffer time", "Size of the capture ring in microseconds", 1, G_MAXINT64,
                         kDefaultBufferTimeUs, kReadWrite));
  g_object_class_install_property(
      gobject_class, PROP_LATENCY_TIME,
      g_param_spec_int64("latency-time", "Latency time", "Audio held by one buffer in microseconds", 1, G_MAXINT64,
                         kDefaultLatencyTimeUs, kReadWrite));
  g_object_class_install_property(
      gobject_class, PROP_PROVIDE_CLOCK,
      g_param_spec_boolean("provide-clock", "Provide clock",
                           "Accepted for the pipeline; this source never provides a clock", TRUE, kReadWrite));
  g_object_class_install_property(
      gobject_class, PROP_CONTROL_FILE,
      g_param_spec_string("control-file", "Control file",
                          "File that chooses silence or a tone (default: $VORN_ALSASRC_CONTROL)", nullptr, kReadWrite));

  gst_element_class_add_static_pad_template(element_class, &src_template);
  gst_element_class_set_static_metadata(element_class, "Audio capture (board stand-in)", "Source/Audio",
                                        "Captures silence or a tone chosen by a control file", "Vorn recorder team");
  // Start resets state, fixate and set_caps settle the format, create produces audio, get_times
  // paces it, and query reports latency.
  basesrc_class->start = gst_vorn_alsa_src_start;
  basesrc_class->fixate = gst_vorn_alsa_src_fixate;
  basesrc_class->set_caps = gst_vorn_alsa_src_set_caps;
  basesrc_class->get_times = gst_vorn_alsa_src_get_times;
  basesrc_class->query = gst_vorn_alsa_src_query;
  pushsrc_class->create = gst_vorn_alsa_src_create;
  GST_DEBUG_CATEGORY_INIT(gst_vorn_alsa_src_debug, "alsasrc", 0, "board audio capture stand-in");
}

static void gst_vorn_alsa_src_init(GstVornAlsaSrc* self) {
  self->device = g_strdup("default");
  self->buffer_time_us = kDefaultBufferTimeUs;
  self->latency_time_us = kDefaultLatencyTimeUs;
  self->provide_clock = TRUE;
  self->capture = new Capture();
  // As a live source, base source calls create only in PLAYING.
  gst_base_src_set_live(GST_BASE_SRC(self), TRUE);
  // Time format, so segments and time stamps are in clock time.
  gst_base_src_set_format(GST_BASE_SRC(self), GST_FORMAT_TIME);
}

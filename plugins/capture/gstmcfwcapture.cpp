/**
 * SECTION:element-mcfwcapture
 *
 * Live source of one analogue video input of the board.  Every buffer wraps,
 * without a copy, a frame of the capture framework (NV12, the line stride is
 * the width) and carries the framework's frame meta; the frame returns to the
 * framework when the last reference to the buffer goes.  All capture elements
 * of a process share the framework's one capture thread.
 *
 * |[
 * gst-launch-1.0 mcfwcapture channel_id=0 framerate=25/1 overlay=true timezone=Europe/Moscow ! fakesink
 * ]|
 */
#include "gstmcfwcapture.h"

#include <string>

#include "capture_debug.h"
#include "clock_overlay.h"
#include "mcfw/capture.h"
#include "mcfw/vidframe.h"
#include "shared_capture.h"

// The category variable starts out NULL and is set up in gst_mcfw_capture_plugin_init.
GST_DEBUG_CATEGORY(gst_mcfw_capture_debug);

namespace {

enum {
  // GObject property ids must be nonzero, so PROP_0 only fills id 0.
  PROP_0,
  PROP_SILENT,
  PROP_CHANNEL_ID,
  PROP_FRAMERATE,
  PROP_USE_PAL,
  PROP_USE_NSF,
  PROP_OVERLAY,
  PROP_TIMEZONE,
};

constexpr gint kDefaultFramerateNum = 25;
constexpr gint kDefaultFramerateDen = 1;
// Upper bound of the framerate property; its lower bound is 1/1.
constexpr gint kMaxFramerate = 30;
constexpr gint kWidth = 720;
constexpr gint kPalHeight = 576;
constexpr gint kNtscHeight = 480;
constexpr const char* kDefaultTimezone = "UTC";

// Frame queue time-out: two and a half frame periods, at least 1 ms (a
// fractional rate such as 30000/1001 must not make the wait loop spin).
int QueueTimeoutMs(gint num, gint den) {
  // 2500 ms scaled by den/num: 25/1 gives 100 ms and 30000/1001 gives 83 ms.
  const guint64 ms = gst_util_uint64_scale_int(2500, den, num);
  return ms < 1 ? 1 : int(ms);
}

// The framework takes whole frames per second.
int FrameworkRate(gint num, gint den) {
  // Rounds to the nearest whole rate: 30000/1001 gives (30000 + 500) / 1001 = 30, and 15/2 gives
  // (15 + 1) / 2 = 8.
  const int rate = int((gint64(num) + den / 2) / den);
  return rate < 1 ? 1 : rate;
}

// The template names only the format; get_caps adds the fixed width, the height for the standard
// and the rate.
GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-raw, format = (string) NV12"));

}  // namespace

// Lets finalize reach the parent class as parent_class through the variable that G_DEFINE_TYPE
// defines.
#define gst_mcfw_capture_parent_class parent_class
G_DEFINE_TYPE(GstMcfwCapture, gst_mcfw_capture, GST_TYPE_PUSH_SRC);

static void gst_mcfw_capture_set_property(GObject* object, guint prop_id, const GValue* value, GParamSpec* pspec);
static void gst_mcfw_capture_get_property(GObject* object, guint prop_id, GValue* value, GParamSpec* pspec);
static void gst_mcfw_capture_finalize(GObject* object);
static GstCaps* gst_mcfw_capture_get_caps(GstBaseSrc* src, GstCaps* filter);
static gboolean gst_mcfw_capture_start(GstBaseSrc* src);
static gboolean gst_mcfw_capture_stop(GstBaseSrc* src);
static gboolean gst_mcfw_capture_unlock(GstBaseSrc* src);
static gboolean gst_mcfw_capture_unlock_stop(GstBaseSrc* src);
static GstFlowReturn gst_mcfw_capture_create(GstPushSrc* src, GstBuffer** buf);

static void gst_mcfw_capture_class_init(GstMcfwCaptureClass* klass) {
  GObjectClass* gobject_class = G_OBJECT_CLASS(klass);
  GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
  GstBaseSrcClass* basesrc_class = GST_BASE_SRC_CLASS(klass);
  GstPushSrcClass* pushsrc_class = GST_PUSH_SRC_CLASS(klass);

  gobject_class->set_property = gst_mcfw_capture_set_property;
  gobject_class->get_property = gst_mcfw_capture_get_property;
  gobject_class->finalize = gst_mcfw_capture_finalize;

  // Names such as "channel_id" are not canonical, so GLib keeps its own copy.
  const auto rw = GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_NICK | G_PARAM_STATIC_BLURB);
  g_object_class_install_property(gobject_class, PROP_SILENT,
      g_param_spec_boolean("silent", "Silent", "Produce verbose output ?", FALSE, rw));
  g_object_class_install_property(gobject_class, PROP_CHANNEL_ID,
      g_param_spec_uint("channel_id", "Channel ID", "Capture channel ID", 0, MCFW_CAPTURE_CHANNELS - 1, 0, rw));
  g_object_class_install_property(gobject_class, PROP_FRAMERATE,
      gst_param_spec_fraction("framerate", "Framerate", "Capture framerate", 1, 1, kMaxFramerate, 1,
                              kDefaultFramerateNum, kDefaultFramerateDen, rw));
  g_object_class_install_property(gobject_class, PROP_USE_PAL,
      g_param_spec_boolean("use_pal", "Use PAL", "Use PAL video standard for capture", TRUE, rw));
  g_object_class_install_property(gobject_class, PROP_USE_NSF,
      g_param_spec_boolean("use_nsf", "Use NSF", "Use noise filter", TRUE, rw));
  // Declared with the default a new element really has.
  g_object_class_install_property(gobject_class, PROP_OVERLAY,
      g_param_spec_boolean("overlay", "Enable overlay", "Enable clock overlay", FALSE, rw));
  // Write-only, so get_property has no case for it; while it is unset, the UTC zone made in init
  // stays.
  g_object_class_install_property(gobject_class, PROP_TIMEZONE,
      g_param_spec_string("timezone", "Timezone", "Overlay timezone in Area/Location format", kDefaultTimezone,
                          GParamFlags(G_PARAM_WRITABLE | G_PARAM_STATIC_NICK | G_PARAM_STATIC_BLURB)));

  gst_element_class_set_static_metadata(element_class, "McFW Capture", "Source/Video",
                                        "Capture video using McFW framework", "Vorn recorder developers");
  gst_element_class_add_static_pad_template(element_class, &src_template);

  basesrc_class->get_caps = GST_DEBUG_FUNCPTR(gst_mcfw_capture_get_caps);
  basesrc_class->start = GST_DEBUG_FUNCPTR(gst_mcfw_capture_start);
  basesrc_class->stop = GST_DEBUG_FUNCPTR(gst_mcfw_capture_stop);
  // unlock and unlock_stop only toggle a flag that create polls before and between its queue
  // waits.
  basesrc_class->unlock = GST_DEBUG_FUNCPTR(gst_mcfw_capture_unlock);
  basesrc_class->unlock_stop = GST_DEBUG_FUNCPTR(gst_mcfw_capture_unlock_stop);
  pushsrc_class->create = GST_DEBUG_FUNCPTR(gst_mcfw_capture_create);
}

static void gst_mcfw_capture_init(GstMcfwCapture* self) {
  GstBaseSrc* basesrc = GST_BASE_SRC(self);
  // Live and in time format. The PTS comes from the framework's capture time in
  // gst_mcfw_capture_stamp, so basesrc does not stamp buffers. With async start, start must report
  // through gst_base_src_start_complete.
  gst_base_src_set_live(basesrc, TRUE);
  gst_base_src_set_format(basesrc, GST_FORMAT_TIME);
  gst_base_src_set_do_timestamp(basesrc, FALSE);
  gst_base_src_set_async(basesrc, TRUE);

  self->silent = FALSE;
  self->channel_id = 0;
  self->framerate_num = kDefaultFramerateNum;
  self->framerate_den = kDefaultFramerateDen;
  self->use_pal = TRUE;
  self->use_nsf = TRUE;
  self->overlay = FALSE;
  // Owned reference; set_property replaces it and finalize releases it.
  self->timezone = g_time_zone_new_utc();
  self->first_timestamp = GST_CLOCK_TIME_NONE;
  self->last_pts = GST_CLOCK_TIME_NONE;
  self->unlocked = 0;
  self->timed_out = 0;

  // Each created element is counted, so the shared capture waits for all of them to start before
  // launching; finalize undoes the count.
  SharedCapture::Instance().AddElement();
}

static void gst_mcfw_capture_finalize(GObject* object) {
  GstMcfwCapture* self = GST_MCFW_CAPTURE(object);
  GST_DEBUG_OBJECT(self, "enter");
  g_time_zone_unref(self->timezone);
  // Dropping the count may launch the capture for elements that started and are waiting on this
  // one.
  SharedCapture::Instance().RemoveElement();
  G_OBJECT_CLASS(parent_class)->finalize(object);
}

static void gst_mcfw_capture_set_property(GObject* object, guint prop_id, const GValue* value, GParamSpec* pspec) {
  GstMcfwCapture* self = GST_MCFW_CAPTURE(object);
  GST_DEBUG_OBJECT(self, "enter: prop %d", prop_id);
  switch (prop_id) {
    case PROP_SILENT:
      self->silent = g_value_get_boolean(value);
      break;
    case PROP_CHANNEL_ID:
      self->channel_id = g_value_get_uint(value);
      break;
    case PROP_FRAMERATE:
      // The rate is also read by start, create and stamp on other threads, so it is read and
      // written under the object lock.
      GST_OBJECT_LOCK(self);
      self->framerate_num = gst_value_get_fraction_numerator(value);
      self->framerate_den = gst_value_get_fraction_denominator(value);
      GST_OBJECT_UNLOCK(self);
      break;
    case PROP_USE_PAL:
      self->use_pal = g_value_get_boolean(value);
      break;
    case PROP_USE_NSF:
      self->use_nsf = g_value_get_boolean(value);
      break;
    case PROP_OVERLAY:
      // Atomic because create reads it for each frame on the streaming thread.
      g_atomic_int_set(&self->overlay, g_value_get_boolean(value));
      break;
    case PROP_TIMEZONE: {
      const gchar* identifier = g_value_get_string(value);
      GTimeZone* zone = NewClockTimeZone(identifier);
      // Example: "Mars/Base" is unknown, so NewClockTimeZone gives UTC, whose identifier differs
      // and a warning is logged. A NULL string gives UTC with no warning.
      if (identifier != nullptr && g_strcmp0(g_time_zone_get_identifier(zone), identifier) != 0) {
        GST_WARNING_OBJECT(self, "unknown time zone \"%s\", the clock shows %s", identifier,
                           g_time_zone_get_identifier(zone));
      }
      GST_OBJECT_LOCK(self);
      GTimeZone* old = self->timezone;
      self->timezone = zone;
      GST_OBJECT_UNLOCK(self);
      // The old zone is released outside the lock; a clock being drawn holds its own reference,
      // taken in gst_mcfw_capture_draw_clock.
      g_time_zone_unref(old);
      break;
    }
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
      break;
  }
}

static void gst_mcfw_capture_get_property(GObject* object, guint prop_id, GValue* value, GParamSpec* pspec) {
  GstMcfwCapture* self = GST_MCFW_CAPTURE(object);
  GST_DEBUG_OBJECT(self, "enter: prop %d", prop_id);
  switch (prop_id) {
    case PROP_SILENT:
      g_value_set_boolean(value, self->silent);
      break;
    case PROP_CHANNEL_ID:
      g_value_set_uint(value, self->channel_id);
      break;
    case PROP_FRAMERATE:
      GST_OBJECT_LOCK(self);
      gst_value_set_fraction(value, self->framerate_num, self->framerate_den);
      GST_OBJECT_UNLOCK(self);
      break;
    case PROP_USE_PAL:
      g_value_set_boolean(value, self->use_pal);
      break;
    case PROP_USE_NSF:
      g_value_set_boolean(value, self->use_nsf);
      break;
    case PROP_OVERLAY:
      g_value_set_boolean(value, g_atomic_int_get(&self->overlay));
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
      break;
  }
}

static GstCaps* gst_mcfw_capture_get_caps(GstBaseSrc* src, GstCaps* filter) {
  GstMcfwCapture* self = GST_MCFW_CAPTURE(src);
  GST_DEBUG_OBJECT(self, "enter");
  GST_OBJECT_LOCK(self);
  // The caps are built from this snapshot of the rate taken under the lock.
  const gint num = self->framerate_num;
  const gint den = self->framerate_den;
  GST_OBJECT_UNLOCK(self);
  GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "NV12", "width", G_TYPE_INT, kWidth,
                                      "height", G_TYPE_INT, self->use_pal ? kPalHeight : kNtscHeight, "framerate",
                                      GST_TYPE_FRACTION, num, den, nullptr);
  // A caps query answers within its filter.
  if (filter == nullptr) return caps;
  // GST_CAPS_INTERSECT_FIRST keeps the filter's order of preference.
  GstCaps* filtered = gst_caps_intersect_full(filter, caps, GST_CAPS_INTERSECT_FIRST);
  gst_caps_unref(caps);
  return filtered;
}

static gboolean gst_mcfw_capture_start(GstBaseSrc* src) {
  GstMcfwCapture* self = GST_MCFW_CAPTURE(src);
  GST_DEBUG_OBJECT(self, "enter");
  // Per-run state is reset so that a restart begins the PTS at 0 again and tracks the 32-bit wrap
  // from scratch.
  self->first_timestamp = GST_CLOCK_TIME_NONE;
  self->last_pts = GST_CLOCK_TIME_NONE;
  g_atomic_int_set(&self->unlocked, 0);
  self->timed_out = 0;
  self->last_capture_ms = 0;
  self->capture_ms_base = 0;
  self->size_mismatch_logged = FALSE;

  GST_OBJECT_LOCK(self);
  // A fractional rate is rounded for the framework, while the caps still announce the exact
  // fraction.
  const CaptureChannelConfig config{MCFW_CHANNEL_MODE_CAPTURE, FrameworkRate(self->framerate_num, self->framerate_den),
                                    self->use_pal, self->use_nsf};
  GST_OBJECT_UNLOCK(self);

  std::string error;
  // Start may only record the channel and return true while other elements have not started;
  // create then waits on the queue until the last element launches the shared capture.
  if (!SharedCapture::Instance().Start(GST_ELEMENT(self), self->channel_id, config, &error)) {
    GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ, ("Could not start capture on channel %u", self->channel_id),
                      ("%s", error.c_str()));
    // Because the source starts asynchronously, the result reaches basesrc through
    // gst_base_src_start_complete on both paths.
    gst_base_src_start_complete(src, GST_FLOW_ERROR);
    return FALSE;
  }
  gst_base_src_start_complete(src, GST_FLOW_OK);
  return TRUE;
}

static gboolean gst_mcfw_capture_stop(GstBaseSrc* src) {
  GstMcfwCapture* self = GST_MCFW_CAPTURE(src);
  GST_DEBUG_OBJECT(self, "enter");
  // The shared capture keeps running until the last started element stops.
  SharedCapture::Instance().Stop(GST_ELEMENT(self));
  return TRUE;
}

static gboolean gst_mcfw_capture_unlock(GstBaseSrc* src) {
  GstMcfwCapture* self = GST_MCFW_CAPTURE(src);
  GST_DEBUG_OBJECT(self, "enter");
  // create sees this before its first wait and after each timed-out wait, so a flush interrupts it
  // within one queue time-out.
  g_atomic_int_set(&self->unlocked, 1);
  return TRUE;
}

static gboolean gst_mcfw_capture_unlock_stop(GstBaseSrc* src) {
  GstMcfwCapture* self = GST_MCFW_CAPTURE(src);
  GST_DEBUG_OBJECT(self, "enter");
  g_atomic_int_set(&self->unlocked, 0);
  return TRUE;
}

// Another element's frame queue failed and took the shared capture down.
static GstFlowReturn gst_mcfw_capture_halted(GstMcfwCapture* self) {
  GST_ELEMENT_ERROR(self, RESOURCE, READ, ("Capture stopped on channel %u", self->channel_id),
                    ("the shared capture stopped after a frame queue failure"));
  return GST_FLOW_ERROR;
}

// Capture time in ns, extended past the wrap of the 32-bit milliseconds.
static guint64 gst_mcfw_capture_time_ns(GstMcfwCapture* self, guint32 capture_ms) {
  constexpr guint64 kWrap = guint64(1) << 32;
  // Example: last_capture_ms is 4294967000 and the new value is 200. The drop exceeds half the
  // 32-bit range, so the base grows by 2^32 and the time becomes (2^32 + 200) ms. A smaller
  // backward step leaves the base as it is, and the first frame of a run skips the test.
  if (GST_CLOCK_TIME_IS_VALID(self->first_timestamp) && capture_ms < self->last_capture_ms &&
      self->last_capture_ms - capture_ms > G_MAXUINT32 / 2) {
    self->capture_ms_base += kWrap;
  }
  self->last_capture_ms = capture_ms;
  return (self->capture_ms_base + capture_ms) * GST_MSECOND;
}

static void gst_mcfw_capture_stamp(GstMcfwCapture* self, GstBuffer* buffer, guint32 capture_ms) {
  const guint64 t = gst_mcfw_capture_time_ns(self, capture_ms);
  GstClockTime pts;
  if (!GST_CLOCK_TIME_IS_VALID(self->first_timestamp)) {
    // The first frame of a run defines time zero; a later frame captured before it gets PTS 0.
    self->first_timestamp = t;
    pts = 0;
  } else {
    pts = t >= self->first_timestamp ? t - self->first_timestamp : 0;
  }
  GST_BUFFER_PTS(buffer) = pts;
  GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;
  if (!GST_CLOCK_TIME_IS_VALID(self->last_pts)) {
    GST_OBJECT_LOCK(self);
    // The first buffer has no previous PTS to measure against, so it gets one nominal frame
    // period: 25/1 gives 40 ms.
    GST_BUFFER_DURATION(buffer) = gst_util_uint64_scale_int(GST_SECOND, self->framerate_den, self->framerate_num);
    GST_OBJECT_UNLOCK(self);
  } else {
    // Later durations are the gap to the previous PTS, such as 40 ms at a steady 25 frames per
    // second; a PTS that went back gives no duration.
    GST_BUFFER_DURATION(buffer) = pts >= self->last_pts ? pts - self->last_pts : GST_CLOCK_TIME_NONE;
  }
  self->last_pts = pts;
}

// Wraps the frame of `desc` into `buffer` without copying it.
static gboolean gst_mcfw_capture_wrap_frame(GstMcfwCapture* self, GstBuffer* buffer, const McfwFrameDesc& desc) {
  // The returned frame carries a reference that this function owns until it drops it below.
  GstMcfwVidFrame* frame = SharedCapture::Instance().NewFrame(desc);
  if (frame == nullptr) {
    GST_ELEMENT_ERROR(self, RESOURCE, READ, ("Capture failed on channel %u", self->channel_id),
                      ("gst_mcfw_vid_frame_init() refused the frame"));
    return FALSE;
  }
  GST_TRACE_OBJECT(self, "Creating vidframe miniobject: ts = %d, refcount = %d", int(desc.timestamp_ms),
                   GST_MINI_OBJECT_REFCOUNT_VALUE(frame));
  const gsize pixels = gsize(desc.width) * desc.height;
  // NV12 is a full luma plane plus half as many bytes of interleaved chroma: 720x576 gives 414720
  // + 207360 = 622080 bytes.
  const gsize size = pixels + pixels / 2;
  // The memory takes its own frame reference, passed as user data to mcfw_vid_frame_memory_notify,
  // which GStreamer calls when the memory is freed.
  GstMemory* memory = gst_memory_new_wrapped(GST_MEMORY_FLAG_PHYSICALLY_CONTIGUOUS, desc.data, size, 0, size,
                                             gst_mini_object_ref(GST_MINI_OBJECT_CAST(frame)),
                                             mcfw_vid_frame_memory_notify);
  gst_buffer_append_memory(buffer, memory);
  // Drops the reference from NewFrame; from here on, the buffer's memory keeps the frame alive.
  gst_mini_object_unref(GST_MINI_OBJECT_CAST(frame));
  gst_buffer_add_mcfw_vid_frame_meta(buffer, MCFW_FRAME_KIND_NV12, &desc);
  return TRUE;
}

static void gst_mcfw_capture_draw_clock(GstMcfwCapture* self, const McfwFrameDesc& desc) {
  GST_OBJECT_LOCK(self);
  // A reference taken under the lock lets set_property swap the zone while the clock is drawn
  // outside the lock.
  GTimeZone* zone = g_time_zone_ref(self->timezone);
  GST_OBJECT_UNLOCK(self);
  // Draws straight into the framework's frame, since the buffer wraps it without a copy.
  if (!DrawClock(static_cast<guint8*>(desc.data), desc.width, desc.height, zone)) {
    GST_LOG_OBJECT(self, "frame %ux%u too small for the clock", desc.width, desc.height);
  }
  g_time_zone_unref(zone);
}

static GstFlowReturn gst_mcfw_capture_create(GstPushSrc* src, GstBuffer** buf) {
  GstMcfwCapture* self = GST_MCFW_CAPTURE(src);
  SharedCapture& capture = SharedCapture::Instance();
  GST_DEBUG_OBJECT(self, "enter");

  // A halt raised by another element's queue failure ends this stream with an error before any
  // wait.
  if (capture.Halted()) return gst_mcfw_capture_halted(self);
  if (g_atomic_int_get(&self->unlocked)) {
    GST_WARNING_OBJECT(self, "gst_mcfw_capture_create() was interrupted before getting frame");
    return GST_FLOW_FLUSHING;
  }

  // Each channel has its own queue, and the shared capture thread fills it with frame
  // descriptions.
  BufferQueue* queue = &frames_queue[self->channel_id];
  // The threshold test avoids reading the queue level when debug output is off.
  if (gst_debug_category_get_threshold(GST_CAT_DEFAULT) >= GST_LEVEL_DEBUG) {
    GST_DEBUG_OBJECT(self, "current frames queue level: %d", buffer_queue_get_level(queue));
  }
  GST_OBJECT_LOCK(self);
  const int timeout_ms = QueueTimeoutMs(self->framerate_num, self->framerate_den);
  GST_OBJECT_UNLOCK(self);

  McfwFrameDesc desc{};
  for (;;) {
    // Waits at most timeout_ms; a result of 0 means a frame description was taken into desc.
    const int result = buffer_queue_get(queue, &desc, timeout_ms);
    if (result == 0) break;
    const int in_use = g_atomic_int_get(&full_framebuf_count);
    if (result != MCFW_QUEUE_TIMEOUT) {
      GST_ERROR_OBJECT(self, "buffer_queue_get(frames_queue[]) failed: %d, %d buffers used", result, in_use);
      // Posted before the other inputs learn of the halt, so it is the first error.
      GST_ELEMENT_ERROR(self, RESOURCE, READ, ("Capture failed on channel %u", self->channel_id),
                        ("buffer_queue_get(frames_queue[]) failed: %d", result));
      // Stops the shared framework, so the other elements' create loops see Halted at their next
      // check and end.
      capture.Halt(GST_ELEMENT(self));
      return GST_FLOW_ERROR;
    }
    // timed_out makes a stall log one warning when it begins and one when it ends, not one per
    // time-out.
    if (!self->timed_out) {
      self->timed_out = 1;
      GST_WARNING_OBJECT(self, "buffer_queue_get(frames_queue[]) timed out, %d buffers used", in_use);
    }
    // Checked after each time-out, so a halt or an unlock ends the wait loop.
    if (capture.Halted() || g_atomic_int_get(&self->unlocked)) {
      GST_WARNING_OBJECT(self, "buffer_queue_get(frames_queue[]) loop was interrupted, %d buffers used", in_use);
      return capture.Halted() ? gst_mcfw_capture_halted(self) : GST_FLOW_FLUSHING;
    }
  }
  if (self->timed_out) {
    self->timed_out = 0;
    GST_WARNING_OBJECT(self, "buffer_queue_get(frames_queue[]) recovered from timeout, %d buffers used",
                       g_atomic_int_get(&full_framebuf_count));
  }

  GstBuffer* buffer = gst_buffer_new();
  if (!gst_mcfw_capture_wrap_frame(self, buffer, desc)) {
    gst_buffer_unref(buffer);
    return GST_FLOW_ERROR;
  }
  // Logged once per run, because the caps always announce 720 by the standard's height whatever
  // size the framework delivers.
  if (!self->size_mismatch_logged && (desc.width != guint32(kWidth) ||
                                      desc.height != guint32(self->use_pal ? kPalHeight : kNtscHeight))) {
    self->size_mismatch_logged = TRUE;
    GST_WARNING_OBJECT(self, "frames are %ux%u, the caps say %dx%d", desc.width, desc.height, kWidth,
                       self->use_pal ? kPalHeight : kNtscHeight);
  }
  // The property is read for each frame, so a change applies from the next frame.
  if (g_atomic_int_get(&self->overlay)) gst_mcfw_capture_draw_clock(self, desc);
  gst_mcfw_capture_stamp(self, buffer, desc.timestamp_ms);

  // A flush or halt that arrived while the frame was being handled drops the buffer, and with it
  // the frame, instead of returning it.
  if (capture.Halted() || g_atomic_int_get(&self->unlocked)) {
    GST_WARNING_OBJECT(self, "gst_mcfw_capture_create() was interrupted after getting frame");
    gst_buffer_unref(buffer);
    return capture.Halted() ? gst_mcfw_capture_halted(self) : GST_FLOW_FLUSHING;
  }
  *buf = buffer;
  return GST_FLOW_OK;
}

static gboolean gst_mcfw_capture_plugin_init(GstPlugin* plugin) {
  if (gst_mcfw_capture_debug == nullptr) {
    GST_DEBUG_CATEGORY_INIT(gst_mcfw_capture_debug, "mcfwcapture", 0, "McFW-based video capture plug-in");
  }
  // With GST_RANK_NONE, autoplugging does not choose this element; pipelines use it by name.
  return gst_element_register(plugin, "mcfwcapture", GST_RANK_NONE, GST_TYPE_MCFW_CAPTURE);
}

// Source module named in the plug-in's description.
#define PACKAGE "my-plugin-package"

// The plug-in name mcfwcapture yields gst_plugin_mcfwcapture_get_desc, which the exported function
// below forwards to.
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, mcfwcapture, "McFW-based video capture plug-in",
                  gst_mcfw_capture_plugin_init, "1.0.0", "Proprietary", "GStreamer", "Unknown package origin")

// GStreamer finds a plug-in's description under a name made from its file
// name (libgstgrabsrc.so), not from the plug-in's own name.
extern "C" GST_PLUGIN_EXPORT const GstPluginDesc* gst_plugin_grabsrc_get_desc(void) {
  return gst_plugin_mcfwcapture_get_desc();
}

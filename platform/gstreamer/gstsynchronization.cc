// Two independent lanes, each a request input and an always output:
//   in_video_raw_0 (template "in_video_raw_%u") -> out_video_raw_0
//   in_audio_raw   (template "in_audio_raw")    -> out_audio_raw
// Every event and query travels within its own lane, so an end-of-stream on
// one input reaches only its own output. Audio passes unchanged. Video is
// brought to the "framerate" property (a fraction; 0/1 passes it unchanged)
// by its time stamps: each slot of the output rate takes the nearest input
// frame, and the output caps carry the new rate. The rate may change while
// playing; the next frame then starts a new grid with new caps.

#include "gstsynchronization.h"

#include <cstring>

#include "frame_rate_adapter.h"

GST_DEBUG_CATEGORY_STATIC(gst_vorn_synchronization_debug);
#define GST_CAT_DEFAULT gst_vorn_synchronization_debug

namespace {

enum { PROP_0, PROP_FRAMERATE };

// The only pad names request_new_pad accepts, so each lane has at most one input and lane_partner
// can match pads by pointer.
constexpr char kVideoInName[] = "in_video_raw_0";
constexpr char kAudioInName[] = "in_audio_raw";

// The video input is a request template with %u, but request_new_pad refuses any name other than
// in_video_raw_0.
GstStaticPadTemplate video_sink_template =
    GST_STATIC_PAD_TEMPLATE("in_video_raw_%u", GST_PAD_SINK, GST_PAD_REQUEST, GST_STATIC_CAPS("video/x-raw"));
GstStaticPadTemplate audio_sink_template =
    GST_STATIC_PAD_TEMPLATE("in_audio_raw", GST_PAD_SINK, GST_PAD_REQUEST, GST_STATIC_CAPS("audio/x-raw"));
GstStaticPadTemplate video_src_template =
    GST_STATIC_PAD_TEMPLATE("out_video_raw_0", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-raw"));
GstStaticPadTemplate audio_src_template =
    GST_STATIC_PAD_TEMPLATE("out_audio_raw", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS("audio/x-raw"));

// State of the video lane, touched under the video input's stream lock (and
// when the input is released, after it has been deactivated).
struct VideoLane {
  // Gives each input frame the output slot times it fills. SetRate starts a grid at a new rate,
  // Reset restarts the grid, and period_ns is the length of one slot.
  vorn::board::FrameRateAdapter adapter;
  // The last caps from upstream, kept so that a later rate change can send them downstream again
  // at the new rate.
  GstCaps* input_caps = nullptr;
  // The input frame length in nanoseconds, taken from the caps framerate and used for frames
  // without a duration. For example, 30000/1001 gives 1000000000 * 1001 / 30000 = 33366666 ns. It
  // is 0 when the caps carry no rate or a rate of 0.
  GstClockTime input_period = 0;
  // -1 means no rate has been applied yet. The property is never negative, so the next
  // update_video_rate always sees a change and sets up the grid.
  gint applied_n = -1;
  gint applied_d = 1;

  ~VideoLane() { gst_caps_replace(&input_caps, nullptr); }
  // Used when the video input is released and after PAUSED_TO_READY. The next buffer applies the
  // rate again and the next caps event is treated as the first one.
  void Clear() {
    gst_caps_replace(&input_caps, nullptr);
    input_period = 0;
    applied_n = -1;
    adapter.Reset();
  }
};

}  // namespace

struct _GstVornSynchronization {
  GstElement parent;
  GstPad* video_src;
  GstPad* audio_src;
  // Requested inputs, null while not requested (object lock).
  GstPad* video_sink;
  GstPad* audio_sink;
  gint fps_n;  // object lock
  gint fps_d;
  // Held on the heap because GObject allocates the instance without running C++ constructors, so
  // the lane's members could not live in the struct itself.
  VideoLane* video;
};

G_DEFINE_TYPE(GstVornSynchronization, gst_vorn_synchronization, GST_TYPE_ELEMENT)
GST_ELEMENT_REGISTER_DEFINE(synchronization, "synchronization", GST_RANK_NONE, GST_TYPE_VORN_SYNCHRONIZATION)

// The other pad of a pad's lane, with a reference, or null.
static GstPad* lane_partner(GstVornSynchronization* self, GstPad* pad) {
  // The input pointers change under the object lock when pads are requested and released. The
  // partner is looked up and given a reference under that lock, so it stays alive after the lock
  // is dropped. Pads outside a lane, and outputs whose input is not requested, get null.
  GstPad* other = nullptr;
  GST_OBJECT_LOCK(self);
  if (pad == self->video_src)
    other = self->video_sink;
  else if (pad == self->video_sink)
    other = self->video_src;
  else if (pad == self->audio_src)
    other = self->audio_sink;
  else if (pad == self->audio_sink)
    other = self->audio_src;
  if (other != nullptr) gst_object_ref(other);
  GST_OBJECT_UNLOCK(self);
  return other;
}

// Internal links of a pad. gst_pad_event_default and gst_pad_query_default forward only to the pad
// this one-pad iterator yields, which keeps each event and query in its lane. Null means there is
// nowhere to forward.
static GstIterator* iterate_lane(GstPad* pad, GstObject* parent) {
  GstPad* other = lane_partner(GST_VORN_SYNCHRONIZATION(parent), pad);
  if (other == nullptr) return nullptr;
  GValue value = G_VALUE_INIT;
  g_value_init(&value, GST_TYPE_PAD);
  g_value_set_object(&value, other);
  GstIterator* it = gst_iterator_new_single(GST_TYPE_PAD, &value);
  g_value_unset(&value);
  gst_object_unref(other);
  return it;
}

// The property can be set from another thread while playing, so both halves are read under the
// object lock to keep them a matching pair.
static void target_rate(GstVornSynchronization* self, gint* n, gint* d) {
  GST_OBJECT_LOCK(self);
  *n = self->fps_n;
  *d = self->fps_d;
  GST_OBJECT_UNLOCK(self);
}

// Caps with every structure's framerate set to n/d (unchanged for n 0).
static GstCaps* caps_at_rate(GstCaps* caps, gint n, gint d) {
  // The caps are returned with a new reference even when unchanged, so every caller unrefs the
  // result. For 25/1, every structure gets framerate=25/1.
  if (n <= 0) return gst_caps_ref(caps);
  GstCaps* out = gst_caps_copy(caps);
  for (guint i = 0; i < gst_caps_get_size(out); ++i)
    gst_structure_set(gst_caps_get_structure(out, i), "framerate", GST_TYPE_FRACTION, n, d, nullptr);
  return out;
}

// Applies a changed rate: new grid, and new caps downstream when the input
// caps are known.
static gboolean update_video_rate(GstVornSynchronization* self) {
  // Runs for every video buffer, so an unchanged rate returns at once. The applied values are
  // recorded before the caps push, and the push result is returned to the caller.
  VideoLane* lane = self->video;
  gint n, d;
  target_rate(self, &n, &d);
  if (n == lane->applied_n && d == lane->applied_d) return TRUE;
  lane->applied_n = n;
  lane->applied_d = d;
  lane->adapter.SetRate(n, d);
  // Before any caps have arrived only the grid changes. The first caps event then goes out at the
  // applied rate.
  if (lane->input_caps == nullptr) return TRUE;
  GstCaps* out = caps_at_rate(lane->input_caps, n, d);
  GST_DEBUG_OBJECT(self, "video output caps %" GST_PTR_FORMAT, out);
  const gboolean ok = gst_pad_push_event(self->video_src, gst_event_new_caps(out));
  gst_caps_unref(out);
  return ok;
}

// Caps events are consumed here and replaced by caps at the applied rate. All other events go out
// by the default path to video_src.
static gboolean video_sink_event(GstPad* pad, GstObject* parent, GstEvent* event) {
  auto* self = GST_VORN_SYNCHRONIZATION(parent);
  VideoLane* lane = self->video;
  switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_CAPS: {
      GstCaps* caps = nullptr;
      // The caps stay owned by the event. gst_caps_replace takes its own reference before the
      // event is unreffed.
      gst_event_parse_caps(event, &caps);
      gst_caps_replace(&lane->input_caps, caps);
      gint n = 0, d = 1;
      const GstStructure* s = gst_caps_get_structure(caps, 0);
      // Example: input caps at 25/1 give 1000000000 * 1 / 25 = 40000000 ns. A missing or zero rate
      // leaves 0.
      lane->input_period =
          gst_structure_get_fraction(s, "framerate", &n, &d) && n > 0 ? gst_util_uint64_scale(GST_SECOND, d, n) : 0;
      gst_event_unref(event);
      // New caps keep the grid: renegotiation must not shift the slots.
      if (lane->applied_n < 0) return update_video_rate(self);
      // The rate already applied is kept. A property change made since then takes effect with the
      // next buffer through update_video_rate.
      GstCaps* out = caps_at_rate(caps, lane->applied_n, lane->applied_d);
      const gboolean ok = gst_pad_push_event(self->video_src, gst_event_new_caps(out));
      gst_caps_unref(out);
      return ok;
    }
    // A new segment or a flush makes earlier time stamps meaningless for the grid, so the adapter
    // restarts before the event is forwarded.
    case GST_EVENT_SEGMENT:
    case GST_EVENT_FLUSH_STOP:
      GST_DEBUG_OBJECT(self, "%" GST_PTR_FORMAT ": new grid", event);
      lane->adapter.Reset();
      break;
    default:
      break;
  }
  return gst_pad_event_default(pad, parent, event);
}

static GstFlowReturn video_chain(GstPad*, GstObject* parent, GstBuffer* buffer) {
  auto* self = GST_VORN_SYNCHRONIZATION(parent);
  VideoLane* lane = self->video;
  // The rate is checked before placing the frame, so a change made while playing starts its new
  // grid with this frame.
  update_video_rate(self);
  const GstClockTime pts = GST_BUFFER_PTS(buffer);
  // Frames go out unchanged when the adapter is not active or the frame has no time stamp to
  // place.
  if (!lane->adapter.active() || !GST_CLOCK_TIME_IS_VALID(pts)) return gst_pad_push(self->video_src, buffer);

  // A frame without its own duration falls back to the period from the input caps, which may be 0.
  const GstClockTime period = GST_BUFFER_DURATION_IS_VALID(buffer) ? GST_BUFFER_DURATION(buffer) : lane->input_period;
  // The returned times are the output slots this frame fills. None means the frame is dropped.
  // Several means it repeats, for example each 15 fps frame filling two slots at 30 fps.
  const auto slots = lane->adapter.Place(pts, period);
  GST_LOG_OBJECT(self, "frame %" GST_TIME_FORMAT " fills %zu slots", GST_TIME_ARGS(pts), slots.size());
  if (slots.empty()) {
    gst_buffer_unref(buffer);
    return GST_FLOW_OK;
  }
  GstFlowReturn ret = GST_FLOW_OK;
  // Pushing stops at the first flow that is not OK. That flow is returned, and the unpushed frame
  // is released below.
  for (size_t i = 0; i < slots.size() && ret == GST_FLOW_OK; ++i) {
    // Repeats share the frame's memory.
    GstBuffer* out = i + 1 < slots.size() ? gst_buffer_copy(buffer) : gst_buffer_make_writable(buffer);
    // Ownership has passed to the last output buffer, so the unref after the loop must skip it.
    if (i + 1 == slots.size()) buffer = nullptr;
    GST_BUFFER_PTS(out) = slots[i];
    // The frame is retimed, so a decode time from the input would no longer match the new PTS.
    GST_BUFFER_DTS(out) = GST_CLOCK_TIME_NONE;
    // Each output buffer lasts exactly one slot of the output grid.
    GST_BUFFER_DURATION(out) = lane->adapter.period_ns();
    ret = gst_pad_push(self->video_src, out);
  }
  if (buffer != nullptr) gst_buffer_unref(buffer);
  return ret;
}

static GstFlowReturn audio_chain(GstPad*, GstObject* parent, GstBuffer* buffer) {
  return gst_pad_push(GST_VORN_SYNCHRONIZATION(parent)->audio_src, buffer);
}

// Caps the video input can take: whatever the output's peer takes, at any
// rate when the rate is converted here.
static GstCaps* video_sink_caps(GstVornSynchronization* self, GstPad* pad, GstCaps* filter) {
  // When the rate is converted here, the video input can take any input rate.
  gint n, d;
  target_rate(self, &n, &d);
  GstCaps* templ = gst_pad_get_pad_template_caps(pad);
  GstCaps* peer = gst_pad_peer_query_caps(self->video_src, nullptr);
  GstCaps* allowed = gst_caps_intersect(peer, templ);
  gst_caps_unref(peer);
  gst_caps_unref(templ);
  // Only when a target rate is set is the framerate field dropped, so the peer's rate does not
  // bind upstream. At 0/1 the peer's rate passes through as it is.
  if (n > 0) {
    // The intersection may be shared, so it is made writable before any field is removed.
    allowed = gst_caps_make_writable(allowed);
    for (guint i = 0; i < gst_caps_get_size(allowed); ++i)
      gst_structure_remove_field(gst_caps_get_structure(allowed, i), "framerate");
  }
  if (filter == nullptr) return allowed;
  // GST_CAPS_INTERSECT_FIRST keeps the filter's order of preference.
  GstCaps* result = gst_caps_intersect_full(filter, allowed, GST_CAPS_INTERSECT_FIRST);
  gst_caps_unref(allowed);
  return result;
}

// Caps the video output can give: the input's, at the target rate.
static GstCaps* video_src_caps(GstVornSynchronization* self, GstPad* pad, GstCaps* filter) {
  gint n, d;
  target_rate(self, &n, &d);
  GstCaps* templ = gst_pad_get_pad_template_caps(pad);
  GstPad* input = lane_partner(self, pad);
  // Without a requested input there is no upstream to ask, so the template caps stand in for what
  // upstream offers.
  GstCaps* upstream = input != nullptr ? gst_pad_peer_query_caps(input, nullptr) : gst_caps_ref(templ);
  if (input != nullptr) gst_object_unref(input);
  GstCaps* allowed = gst_caps_intersect(upstream, templ);
  gst_caps_unref(upstream);
  gst_caps_unref(templ);
  // Upstream's formats are offered at the target rate, matching the caps that update_video_rate
  // and video_sink_event push.
  GstCaps* rated = caps_at_rate(allowed, n, d);
  gst_caps_unref(allowed);
  if (filter == nullptr) return rated;
  GstCaps* result = gst_caps_intersect_full(filter, rated, GST_CAPS_INTERSECT_FIRST);
  gst_caps_unref(rated);
  return result;
}

// Only caps queries are answered here, because the rate differs between the two video pads. Every
// other query goes by the default path to the lane partner.
static gboolean video_query(GstPad* pad, GstObject* parent, GstQuery* query) {
  auto* self = GST_VORN_SYNCHRONIZATION(parent);
  if (GST_QUERY_TYPE(query) != GST_QUERY_CAPS) return gst_pad_query_default(pad, parent, query);
  GstCaps* filter = nullptr;
  gst_query_parse_caps(query, &filter);
  GstCaps* caps = GST_PAD_IS_SINK(pad) ? video_sink_caps(self, pad, filter) : video_src_caps(self, pad, filter);
  gst_query_set_caps_result(query, caps);
  gst_caps_unref(caps);
  return TRUE;
}

// Audio pads are proxies, so caps and allocation queries pass straight through to the partner
// found by iterate_lane. Video pads answer caps themselves. Output pads keep the default event
// handling, which forwards upstream events to their input.
static void setup_pad(GstPad* pad, bool video) {
  gst_pad_set_iterate_internal_links_function(pad, iterate_lane);
  if (video) {
    gst_pad_set_query_function(pad, video_query);
  } else {
    GST_PAD_SET_PROXY_CAPS(pad);
    GST_PAD_SET_PROXY_ALLOCATION(pad);
  }
  if (GST_PAD_IS_SINK(pad)) {
    if (video) {
      gst_pad_set_event_function(pad, video_sink_event);
      gst_pad_set_chain_function(pad, video_chain);
    } else {
      gst_pad_set_chain_function(pad, audio_chain);
    }
  }
}

static GstPad* gst_vorn_synchronization_request_new_pad(GstElement* element, GstPadTemplate* templ, const gchar* name,
                                                        const GstCaps*) {
  auto* self = GST_VORN_SYNCHRONIZATION(element);
  // The lane is chosen by the template. Any template other than the video one is treated as audio.
  const bool video = std::strcmp(GST_PAD_TEMPLATE_NAME_TEMPLATE(templ), "in_video_raw_%u") == 0;
  const char* lane_name = video ? kVideoInName : kAudioInName;
  // A null name asks for the default name, which is the lane's single input name.
  if (name != nullptr && std::strcmp(name, lane_name) != 0) {
    GST_WARNING_OBJECT(self, "only %s can be requested, not %s", lane_name, name);
    return nullptr;
  }
  // The pad is made before taking the lock and discarded if the lane's input already exists, so a
  // second request of the same lane fails without effect.
  GstPad* pad = gst_pad_new_from_template(templ, lane_name);
  GST_OBJECT_LOCK(self);
  GstPad** slot = video ? &self->video_sink : &self->audio_sink;
  if (*slot != nullptr) {
    GST_OBJECT_UNLOCK(self);
    GST_WARNING_OBJECT(self, "%s is already requested", lane_name);
    gst_object_unref(pad);
    return nullptr;
  }
  *slot = pad;
  GST_OBJECT_UNLOCK(self);
  // The chain, event and query functions are set before the pad is added and can be linked or
  // activated.
  setup_pad(pad, video);
  gst_element_add_pad(element, pad);
  return pad;
}

static void gst_vorn_synchronization_release_pad(GstElement* element, GstPad* pad) {
  auto* self = GST_VORN_SYNCHRONIZATION(element);
  // The slot is cleared first, so lane_partner stops handing this pad out to other threads.
  GST_OBJECT_LOCK(self);
  const bool video = pad == self->video_sink;
  if (video)
    self->video_sink = nullptr;
  else if (pad == self->audio_sink)
    self->audio_sink = nullptr;
  GST_OBJECT_UNLOCK(self);
  // Deactivating the pad waits for its streaming to stop. Only after that can the lane be cleared
  // without the chain function still using it.
  gst_pad_set_active(pad, FALSE);
  if (video) self->video->Clear();
  gst_element_remove_pad(element, pad);
}

static void gst_vorn_synchronization_set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
  auto* self = GST_VORN_SYNCHRONIZATION(object);
  switch (id) {
    case PROP_FRAMERATE:
      GST_OBJECT_LOCK(self);
      // Only stored here. The next video buffer applies it through update_video_rate.
      self->fps_n = gst_value_get_fraction_numerator(value);
      self->fps_d = gst_value_get_fraction_denominator(value);
      GST_OBJECT_UNLOCK(self);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

static void gst_vorn_synchronization_get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
  auto* self = GST_VORN_SYNCHRONIZATION(object);
  switch (id) {
    case PROP_FRAMERATE:
      GST_OBJECT_LOCK(self);
      gst_value_set_fraction(value, self->fps_n, self->fps_d);
      GST_OBJECT_UNLOCK(self);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

static GstStateChangeReturn gst_vorn_synchronization_change_state(GstElement* element, GstStateChange transition) {
  auto* self = GST_VORN_SYNCHRONIZATION(element);
  // The parent runs first, so on PAUSED_TO_READY the pads are already deactivated and no chain
  // function is running when the lane is cleared.
  GstStateChangeReturn ret =
      GST_ELEMENT_CLASS(gst_vorn_synchronization_parent_class)->change_state(element, transition);
  if (transition == GST_STATE_CHANGE_PAUSED_TO_READY) self->video->Clear();
  return ret;
}

static void gst_vorn_synchronization_finalize(GObject* object) {
  // Deleting the lane releases the input caps it still holds.
  delete GST_VORN_SYNCHRONIZATION(object)->video;
  G_OBJECT_CLASS(gst_vorn_synchronization_parent_class)->finalize(object);
}

static void gst_vorn_synchronization_class_init(GstVornSynchronizationClass* klass) {
  auto* gobject_class = G_OBJECT_CLASS(klass);
  auto* element_class = GST_ELEMENT_CLASS(klass);
  gobject_class->set_property = gst_vorn_synchronization_set_property;
  gobject_class->get_property = gst_vorn_synchronization_get_property;
  gobject_class->finalize = gst_vorn_synchronization_finalize;
  // Ranges from 0/1 to G_MAXINT/1 with a default of 0/1. GST_PARAM_MUTABLE_PLAYING allows changing
  // it while playing, which the per-buffer check in video_chain takes up.
  g_object_class_install_property(
      gobject_class, PROP_FRAMERATE,
      gst_param_spec_fraction(
          "framerate", "Frame rate", "Video output rate; 0/1 passes the input rate", 0, 1, G_MAXINT, 1, 0, 1,
          static_cast<GParamFlags>(G_PARAM_READWRITE | GST_PARAM_MUTABLE_PLAYING | G_PARAM_STATIC_STRINGS)));

  gst_element_class_add_static_pad_template(element_class, &video_sink_template);
  gst_element_class_add_static_pad_template(element_class, &audio_sink_template);
  gst_element_class_add_static_pad_template(element_class, &video_src_template);
  gst_element_class_add_static_pad_template(element_class, &audio_src_template);
  gst_element_class_set_static_metadata(
      element_class, "Audio and video synchroniser (board stand-in)", "Filter/Video/Audio",
      "Brings video to a frame rate by its time stamps and passes audio", "Vorn recorder team");
  element_class->request_new_pad = gst_vorn_synchronization_request_new_pad;
  element_class->release_pad = gst_vorn_synchronization_release_pad;
  element_class->change_state = gst_vorn_synchronization_change_state;
  GST_DEBUG_CATEGORY_INIT(gst_vorn_synchronization_debug, "synchronization", 0, "board synchroniser stand-in");
}

// The outputs exist from the start, while the inputs stay null until requested. A rate of 0/1
// means video passes at its own rate.
static void gst_vorn_synchronization_init(GstVornSynchronization* self) {
  self->fps_n = 0;
  self->fps_d = 1;
  self->video = new VideoLane();
  self->video_src = gst_pad_new_from_static_template(&video_src_template, "out_video_raw_0");
  self->audio_src = gst_pad_new_from_static_template(&audio_src_template, "out_audio_raw");
  setup_pad(self->video_src, true);
  setup_pad(self->audio_src, false);
  gst_element_add_pad(GST_ELEMENT(self), self->video_src);
  gst_element_add_pad(GST_ELEMENT(self), self->audio_src);
}

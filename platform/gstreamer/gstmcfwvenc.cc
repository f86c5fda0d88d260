// A bin around a software encoder with the board encoder's interface:
//   format  "h264"       x264enc (ultrafast, zero latency) with a key frame
//                        every "framerate" frames, then h264parse, which puts
//                        SPS and PPS before every key frame;
//           "h264-intra" the same with every frame a key frame;
//           "mjpeg"      jpegenc.
// The always pads "sink" (NV12) and "src" (H.264 byte-stream, or JPEG) are
// ghost pads that stay the same whatever the format, so probes put on them
// keep working. Like the board's encoder, the H.264 output is labelled
// "alignment=nal", what the recorder's pads take, and every buffer holds one
// whole frame: inside, the parser makes access units, and the caps are
// relabelled on their way out. Width, height and frame rate of the
// output are those of the input.
// "bitrate" (bits per second) may change while playing and reaches x264enc
// at once; JPEG keeps its fixed quality. "framerate" sets the key-frame
// distance, taken when the encoder starts (a change while running takes
// effect at the next start). "channel_id" and "copy-on-output" are kept for
// the pipeline: the board's encoder channel and its copying of frames out
// of shared memory have no counterpart here.
// The element is shared: after a stream has ended (EOS), the next stream
// start gets fresh inner elements, as the board's encoder channel starts a
// new stream; otherwise the drained inner elements would refuse the data.
// Like the board's encoder, the output keeps the input's time stamps and
// segment (x264enc shifts both by 1000 hours to keep DTS positive, which
// the stand-in takes back: no B-frames here).
// "headers" chooses how the H.264 parameter sets (SPS, PPS) come out, as the
// board's encoder may do either: "in-band", in front of every key frame in
// the same buffer; or "buffers", in a buffer of their own flagged HEADER
// (same time stamps as the key frame it precedes), sent only when they
// change: once at the start of each stream. The environment variable
// VORN_MCFWVENC_HEADERS ("in-band" or "buffers") gives the default, so that
// a daemon's pipelines can be run either way.
// While $VORN_ROOT/var/lib/standin/hold/mcfwvenc exists, H.264 key frames
// leave marked as delta frames, as from an encoder with a long key-frame
// distance: a test keeps a recorder waiting for its next key frame so. Key
// frames are logged as they leave ("key frame out", "key frame held").

#include "gstmcfwvenc.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "h264_headers.h"

GST_DEBUG_CATEGORY_STATIC(gst_vorn_mcfw_venc_debug);
#define GST_CAT_DEFAULT gst_vorn_mcfw_venc_debug

namespace {

enum Format { kH264 = 0, kH264Intra = 1, kMjpeg = 2 };
enum Headers { kHeadersInBand = 0, kHeaderBuffers = 1 };

enum { PROP_0, PROP_FORMAT, PROP_BITRATE, PROP_FRAMERATE, PROP_CHANNEL_ID, PROP_COPY_ON_OUTPUT, PROP_HEADERS };

Headers DefaultHeaders() {
  const char* value = std::getenv("VORN_MCFWVENC_HEADERS");
  return value != nullptr && std::strcmp(value, "buffers") == 0 ? kHeaderBuffers : kHeadersInBand;
}

constexpr gint kDefaultBitrate = 2000000;

GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE(
    "sink", GST_PAD_SINK, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("video/x-raw, format=(string)NV12, width=(int)[1, MAX], height=(int)[1, MAX], "
                    "framerate=(fraction)[0/1, MAX]"));
GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("video/x-h264, stream-format=(string)byte-stream, alignment=(string)nal; image/jpeg"));

// What the inner elements hand to the "src" ghost pad: whole access units.
GstStaticCaps inner_output_caps =
    GST_STATIC_CAPS("video/x-h264, stream-format=(string)byte-stream, alignment=(string)au; image/jpeg");

}  // namespace

struct _GstVornMcfwVenc {
  GstBin parent;
  GstPad* sinkpad;
  GstPad* srcpad;
  // Children of the current format (owned by the bin); encoder is first,
  // last feeds the "src" ghost pad.
  GstElement* encoder;
  GstElement* last;
  // Settings (object lock).
  Format format;
  gint bitrate;
  gint fps_n;
  gint fps_d;
  gint channel_id;
  gboolean copy_on_output;
  Headers headers;
  // The parameter sets last sent in a header buffer, and whether that buffer
  // is on its way out now (output streaming thread).
  GBytes* announced;
  gboolean announcing;
  // An end-of-stream has passed since the last stream start (sink pad's
  // stream lock).
  gboolean drained;
  // Segment of the input (sink pad's stream lock) and the shift of the
  // inner encoder's output against it (output streaming thread, which is
  // the input's: the inner elements have no threads of their own).
  GstSegment input_segment;
  GstClockTime output_shift;
};

G_DEFINE_TYPE(GstVornMcfwVenc, gst_vorn_mcfw_venc, GST_TYPE_BIN)
GST_ELEMENT_REGISTER_DEFINE(mcfwvenc, "mcfwvenc", GST_RANK_NONE, GST_TYPE_VORN_MCFW_VENC)

GType gst_vorn_mcfw_venc_headers_get_type(void) {
  static GType type = 0;
  static const GEnumValue values[] = {
      {kHeadersInBand, "Parameter sets in front of every key frame", "in-band"},
      {kHeaderBuffers, "Parameter sets in buffers of their own, flagged HEADER, when they change", "buffers"},
      {0, nullptr, nullptr},
  };
  if (g_once_init_enter(&type)) g_once_init_leave(&type, g_enum_register_static("GstMcfwVencHeaders", values));
  return type;
}

GType gst_vorn_mcfw_venc_format_get_type(void) {
  static GType type = 0;
  static const GEnumValue values[] = {
      {kH264, "H.264 stream", "h264"},
      {kH264Intra, "H.264, every frame a key frame", "h264-intra"},
      {kMjpeg, "Motion JPEG", "mjpeg"},
      {0, nullptr, nullptr},
  };
  if (g_once_init_enter(&type)) g_once_init_leave(&type, g_enum_register_static("GstMcfwVencFormat", values));
  return type;
}

static gint x264_bitrate_kbps(gint bitrate) { return CLAMP(bitrate / 1000, 1, 2048000); }

static gint key_frame_distance(GstVornMcfwVenc* self) {
  if (self->format == kH264Intra) return 1;
  if (self->fps_n <= 0 || self->fps_d <= 0) return 25;
  return MAX(1, self->fps_n / self->fps_d);
}

// The key-frame distance can only be set on a stopped x264enc.
static void apply_key_frame_distance(GstVornMcfwVenc* self) {
  GST_OBJECT_LOCK(self);
  GstElement* encoder =
      self->format == kMjpeg || self->encoder == nullptr ? nullptr : GST_ELEMENT(gst_object_ref(self->encoder));
  const gint distance = key_frame_distance(self);
  GST_OBJECT_UNLOCK(self);
  if (encoder == nullptr) return;
  GstState state = GST_STATE_NULL;
  gst_element_get_state(encoder, &state, nullptr, 0);
  if (state <= GST_STATE_READY) g_object_set(encoder, "key-int-max", static_cast<guint>(distance), nullptr);
  gst_object_unref(encoder);
}

// The caps of an H.264 stream as labelled outside the element.
static GstEvent* relabelled_caps_event(GstEvent* event) {
  GstCaps* caps = nullptr;
  gst_event_parse_caps(event, &caps);
  if (caps == nullptr || gst_caps_is_empty(caps) ||
      !gst_structure_has_name(gst_caps_get_structure(caps, 0), "video/x-h264"))
    return event;
  GstCaps* outside = gst_caps_copy(caps);
  gst_caps_set_simple(outside, "alignment", G_TYPE_STRING, "nal", nullptr);
  GstEvent* relabelled = gst_event_new_caps(outside);
  gst_event_set_seqnum(relabelled, gst_event_get_seqnum(event));
  gst_caps_unref(outside);
  gst_event_unref(event);
  return relabelled;
}

static gboolean answer_caps_query(GstQuery* query, GstCaps* offered) {
  GstCaps* filter = nullptr;
  gst_query_parse_caps(query, &filter);
  GstCaps* result = filter != nullptr ? gst_caps_intersect_full(filter, offered, GST_CAPS_INTERSECT_FIRST)
                                      : gst_caps_ref(offered);
  gst_query_set_caps_result(query, result);
  gst_caps_unref(result);
  return TRUE;
}

// Downstream asks the "src" ghost pad what it gives: the outside label.
static gboolean src_query(GstPad* pad, GstObject* parent, GstQuery* query) {
  if (GST_QUERY_TYPE(query) != GST_QUERY_CAPS) return gst_pad_query_default(pad, parent, query);
  GstCaps* offered = gst_pad_get_pad_template_caps(pad);
  const gboolean answered = answer_caps_query(query, offered);
  gst_caps_unref(offered);
  return answered;
}

// The inner elements ask the inside of the "src" ghost pad what they may
// send: access units, whatever the label downstream asks for.
static gboolean inner_src_query(GstPad* pad, GstObject* parent, GstQuery* query) {
  GstCaps* inner = gst_static_caps_get(&inner_output_caps);
  gboolean answered;
  if (GST_QUERY_TYPE(query) == GST_QUERY_CAPS) {
    answered = answer_caps_query(query, inner);
  } else if (GST_QUERY_TYPE(query) == GST_QUERY_ACCEPT_CAPS) {
    GstCaps* caps = nullptr;
    gst_query_parse_accept_caps(query, &caps);
    GstCaps* coded = gst_caps_from_string("video/x-h264, stream-format=(string)byte-stream; image/jpeg");
    gst_query_set_accept_caps_result(query, caps != nullptr && gst_caps_is_subset(caps, coded));
    gst_caps_unref(coded);
    answered = TRUE;
  } else {
    answered = gst_pad_query_default(pad, parent, query);
  }
  gst_caps_unref(inner);
  return answered;
}

// In "buffers" mode: takes the parameter sets out of a key frame and, when
// they differ from the ones last announced, sends them ahead in a header
// buffer of their own. Returns the frame to pass on.
static GstBuffer* move_parameter_sets_out(GstVornMcfwVenc* self, GstPad* pad, GstBuffer* frame) {
  GstMapInfo map;
  if (!gst_buffer_map(frame, &map, GST_MAP_READ)) return frame;
  const vorn::board::AccessUnitParts parts = vorn::board::SplitParameterSets(map.data, map.size);
  gst_buffer_unmap(frame, &map);
  if (parts.parameter_sets.empty()) return frame;

  GBytes* sets = g_bytes_new(parts.parameter_sets.data(), parts.parameter_sets.size());
  if (self->announced == nullptr || !g_bytes_equal(sets, self->announced)) {
    GstBuffer* header = gst_buffer_new_wrapped_bytes(sets);
    gst_buffer_copy_into(header, frame, GST_BUFFER_COPY_TIMESTAMPS, 0, -1);
    GST_BUFFER_DURATION(header) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_FLAG_SET(header, GST_BUFFER_FLAG_HEADER);
    if (self->announced != nullptr) g_bytes_unref(self->announced);
    self->announced = g_bytes_ref(sets);
    self->announcing = TRUE;
    gst_pad_push(pad, header);
    self->announcing = FALSE;
  }
  g_bytes_unref(sets);

  GstBuffer* rest = gst_buffer_new_memdup(parts.rest.data(), parts.rest.size());
  gst_buffer_copy_into(rest, frame, static_cast<GstBufferCopyFlags>(GST_BUFFER_COPY_FLAGS | GST_BUFFER_COPY_TIMESTAMPS),
                       0, -1);
  gst_buffer_unref(frame);
  return rest;
}

static GstPadProbeReturn restore_timing(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto* self = GST_VORN_MCFW_VENC(data);
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
    if (self->announcing) return GST_PAD_PROBE_OK;  // our own header buffer, made from an output frame
    GstBuffer* input = GST_PAD_PROBE_INFO_BUFFER(info);
    // Every buffer is a whole frame: the parameter sets the parser puts in
    // front of a key frame do not make it a header-only buffer, which the
    // recorder would skip (and with it every key frame).
    const bool header = GST_BUFFER_FLAG_IS_SET(input, GST_BUFFER_FLAG_HEADER);
    const bool split = self->headers == kHeaderBuffers && self->format != kMjpeg;
    if (self->output_shift == 0 && !header && !split) return GST_PAD_PROBE_OK;
    GstBuffer* buffer = gst_buffer_make_writable(input);
    GST_BUFFER_FLAG_UNSET(buffer, GST_BUFFER_FLAG_HEADER);
    for (GstClockTime* t : {&GST_BUFFER_PTS(buffer), &GST_BUFFER_DTS(buffer)}) {
      if (GST_CLOCK_TIME_IS_VALID(*t)) *t = *t >= self->output_shift ? *t - self->output_shift : 0;
    }
    GST_PAD_PROBE_INFO_DATA(info) = split ? move_parameter_sets_out(self, pad, buffer) : buffer;
    return GST_PAD_PROBE_OK;
  }
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (event != nullptr && GST_EVENT_TYPE(event) == GST_EVENT_CAPS) {
    GST_PAD_PROBE_INFO_DATA(info) = relabelled_caps_event(event);
    return GST_PAD_PROBE_OK;
  }
  if (event == nullptr || GST_EVENT_TYPE(event) != GST_EVENT_SEGMENT) return GST_PAD_PROBE_OK;
  GstSegment output;
  gst_event_copy_segment(event, &output);
  if (output.format != GST_FORMAT_TIME || self->input_segment.format != GST_FORMAT_TIME ||
      output.start <= self->input_segment.start) {
    self->output_shift = 0;
    return GST_PAD_PROBE_OK;
  }
  self->output_shift = output.start - self->input_segment.start;
  GstEvent* restored = gst_event_new_segment(&self->input_segment);
  gst_event_set_seqnum(restored, gst_event_get_seqnum(event));
  gst_event_unref(event);
  GST_PAD_PROBE_INFO_DATA(info) = restored;
  return GST_PAD_PROBE_OK;
}

static bool key_frames_held() {
  const char* root = std::getenv("VORN_ROOT");
  if (root == nullptr || *root == '\0') return false;
  const std::string hold = std::string(root) + "/var/lib/standin/hold/mcfwvenc";
  return g_file_test(hold.c_str(), G_FILE_TEST_EXISTS);
}

static GstPadProbeReturn hold_key_frames(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* self = GST_VORN_MCFW_VENC(data);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (self->format == kMjpeg || buffer == nullptr || GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT) ||
      GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_HEADER))
    return GST_PAD_PROBE_OK;
  if (!key_frames_held()) {
    GST_DEBUG_OBJECT(self, "key frame out");
    return GST_PAD_PROBE_OK;
  }
  buffer = gst_buffer_make_writable(buffer);
  GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
  GST_PAD_PROBE_INFO_DATA(info) = buffer;
  GST_INFO_OBJECT(self, "key frame held");
  return GST_PAD_PROBE_OK;
}

static GstElement* make_child(GstVornMcfwVenc* self, const char* factory, const char* name) {
  GstElement* element = gst_element_factory_make(factory, name);
  if (element == nullptr) {
    GST_ELEMENT_ERROR(self, CORE, MISSING_PLUGIN, ("Element \"%s\" is not installed", factory), (nullptr));
    return nullptr;
  }
  gst_bin_add(GST_BIN(self), element);
  return element;
}

static void remove_children(GstVornMcfwVenc* self) {
  gst_ghost_pad_set_target(GST_GHOST_PAD(self->sinkpad), nullptr);
  gst_ghost_pad_set_target(GST_GHOST_PAD(self->srcpad), nullptr);
  GstIterator* it = gst_bin_iterate_elements(GST_BIN(self));
  GValue item = G_VALUE_INIT;
  GList* children = nullptr;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    children = g_list_prepend(children, g_value_dup_object(&item));
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  for (GList* l = children; l != nullptr; l = l->next) {
    auto* child = GST_ELEMENT(l->data);
    gst_element_set_state(child, GST_STATE_NULL);
    gst_bin_remove(GST_BIN(self), child);
  }
  g_list_free_full(children, gst_object_unref);
  self->encoder = nullptr;
  self->last = nullptr;
}

// Builds the children of the current format and points the ghost pads at
// them. Called while the bin is in NULL or READY.
static gboolean build_children(GstVornMcfwVenc* self) {
  remove_children(self);
  GST_OBJECT_LOCK(self);
  const Format format = self->format;
  const gint bitrate = self->bitrate;
  GST_OBJECT_UNLOCK(self);

  GstElement* encoder = nullptr;
  GstElement* last = nullptr;
  if (format == kMjpeg) {
    encoder = last = make_child(self, "jpegenc", "encoder");
    if (encoder == nullptr) return FALSE;
  } else {
    encoder = make_child(self, "x264enc", "encoder");
    GstElement* filter = make_child(self, "capsfilter", "format");
    GstElement* parser = make_child(self, "h264parse", "parser");
    if (encoder == nullptr || filter == nullptr || parser == nullptr) return FALSE;
    gst_util_set_object_arg(G_OBJECT(encoder), "tune", "zerolatency");
    gst_util_set_object_arg(G_OBJECT(encoder), "speed-preset", "ultrafast");
    g_object_set(encoder, "byte-stream", TRUE, "bitrate", static_cast<guint>(x264_bitrate_kbps(bitrate)), "threads", 2u,
                 nullptr);
    GstCaps* caps = gst_caps_from_string("video/x-h264, stream-format=(string)byte-stream, alignment=(string)au");
    g_object_set(filter, "caps", caps, nullptr);
    gst_caps_unref(caps);
    g_object_set(parser, "config-interval", -1, nullptr);
    if (!gst_element_link_many(encoder, filter, parser, nullptr)) {
      GST_ELEMENT_ERROR(self, CORE, NEGOTIATION, ("Could not link the encoder's elements"), (nullptr));
      return FALSE;
    }
    last = parser;
  }
  GstPad* target = gst_element_get_static_pad(encoder, "sink");
  gst_ghost_pad_set_target(GST_GHOST_PAD(self->sinkpad), target);
  gst_object_unref(target);
  target = gst_element_get_static_pad(last, "src");
  gst_ghost_pad_set_target(GST_GHOST_PAD(self->srcpad), target);
  self->output_shift = 0;
  gst_pad_add_probe(target,
                    static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                    restore_timing, self, nullptr);
  gst_pad_add_probe(target, GST_PAD_PROBE_TYPE_BUFFER, hold_key_frames, self, nullptr);
  gst_object_unref(target);
  GST_OBJECT_LOCK(self);
  self->encoder = encoder;
  self->last = last;
  GST_OBJECT_UNLOCK(self);
  apply_key_frame_distance(self);
  gst_bin_sync_children_states(GST_BIN(self));
  return TRUE;
}

static gboolean gst_vorn_mcfw_venc_sink_event(GstPad* pad, GstObject* parent, GstEvent* event) {
  auto* self = GST_VORN_MCFW_VENC(parent);
  switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_EOS:
      self->drained = TRUE;
      break;
    case GST_EVENT_FLUSH_STOP:
      self->drained = FALSE;
      break;
    case GST_EVENT_SEGMENT:
      gst_event_copy_segment(event, &self->input_segment);
      break;
    case GST_EVENT_STREAM_START:
      // A new stream announces its parameter sets anew.
      if (self->announced != nullptr) g_bytes_unref(self->announced);
      self->announced = nullptr;
      if (self->drained) {
        GST_DEBUG_OBJECT(self, "new stream after end-of-stream: fresh encoder");
        self->drained = FALSE;
        if (!build_children(self)) {
          gst_event_unref(event);
          return FALSE;
        }
      }
      break;
    default:
      break;
  }
  return gst_pad_event_default(pad, parent, event);
}

static void gst_vorn_mcfw_venc_set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
  auto* self = GST_VORN_MCFW_VENC(object);
  switch (id) {
    case PROP_FORMAT: {
      const auto format = static_cast<Format>(g_value_get_enum(value));
      if (GST_STATE(self) > GST_STATE_READY) {
        GST_WARNING_OBJECT(self, "the format can only change in NULL or READY");
        break;
      }
      GST_OBJECT_LOCK(self);
      const bool changed = format != self->format;
      self->format = format;
      GST_OBJECT_UNLOCK(self);
      if (changed) build_children(self);
      break;
    }
    case PROP_BITRATE: {
      GST_OBJECT_LOCK(self);
      self->bitrate = g_value_get_int(value);
      GstElement* encoder =
          self->format != kMjpeg && self->encoder ? GST_ELEMENT(gst_object_ref(self->encoder)) : nullptr;
      const gint kbps = x264_bitrate_kbps(self->bitrate);
      GST_OBJECT_UNLOCK(self);
      if (encoder != nullptr) {
        g_object_set(encoder, "bitrate", static_cast<guint>(kbps), nullptr);
        gst_object_unref(encoder);
      }
      break;
    }
    case PROP_FRAMERATE:
      GST_OBJECT_LOCK(self);
      self->fps_n = gst_value_get_fraction_numerator(value);
      self->fps_d = gst_value_get_fraction_denominator(value);
      GST_OBJECT_UNLOCK(self);
      apply_key_frame_distance(self);
      break;
    case PROP_CHANNEL_ID:
      GST_OBJECT_LOCK(self);
      self->channel_id = g_value_get_int(value);
      GST_OBJECT_UNLOCK(self);
      break;
    case PROP_COPY_ON_OUTPUT:
      GST_OBJECT_LOCK(self);
      self->copy_on_output = g_value_get_boolean(value);
      GST_OBJECT_UNLOCK(self);
      break;
    case PROP_HEADERS:
      if (GST_STATE(self) > GST_STATE_READY) {
        GST_WARNING_OBJECT(self, "the headers mode can only change in NULL or READY");
        break;
      }
      self->headers = static_cast<Headers>(g_value_get_enum(value));
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

static void gst_vorn_mcfw_venc_get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
  auto* self = GST_VORN_MCFW_VENC(object);
  GST_OBJECT_LOCK(self);
  switch (id) {
    case PROP_FORMAT:
      g_value_set_enum(value, self->format);
      break;
    case PROP_BITRATE:
      g_value_set_int(value, self->bitrate);
      break;
    case PROP_FRAMERATE:
      gst_value_set_fraction(value, self->fps_n, self->fps_d);
      break;
    case PROP_CHANNEL_ID:
      g_value_set_int(value, self->channel_id);
      break;
    case PROP_COPY_ON_OUTPUT:
      g_value_set_boolean(value, self->copy_on_output);
      break;
    case PROP_HEADERS:
      g_value_set_enum(value, self->headers);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
  GST_OBJECT_UNLOCK(self);
}

static void gst_vorn_mcfw_venc_finalize(GObject* object) {
  auto* self = GST_VORN_MCFW_VENC(object);
  if (self->announced != nullptr) g_bytes_unref(self->announced);
  G_OBJECT_CLASS(gst_vorn_mcfw_venc_parent_class)->finalize(object);
}

static GstStateChangeReturn gst_vorn_mcfw_venc_change_state(GstElement* element, GstStateChange transition) {
  auto* self = GST_VORN_MCFW_VENC(element);
  if (transition == GST_STATE_CHANGE_NULL_TO_READY && self->encoder == nullptr && !build_children(self))
    return GST_STATE_CHANGE_FAILURE;
  if (transition == GST_STATE_CHANGE_READY_TO_PAUSED) apply_key_frame_distance(self);
  return GST_ELEMENT_CLASS(gst_vorn_mcfw_venc_parent_class)->change_state(element, transition);
}

static void gst_vorn_mcfw_venc_class_init(GstVornMcfwVencClass* klass) {
  auto* gobject_class = G_OBJECT_CLASS(klass);
  auto* element_class = GST_ELEMENT_CLASS(klass);
  gobject_class->set_property = gst_vorn_mcfw_venc_set_property;
  gobject_class->get_property = gst_vorn_mcfw_venc_get_property;
  gobject_class->finalize = gst_vorn_mcfw_venc_finalize;

  constexpr auto kReadWrite = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_NICK | G_PARAM_STATIC_BLURB);
  constexpr auto kPlaying = static_cast<GParamFlags>(kReadWrite | GST_PARAM_MUTABLE_PLAYING);
  g_object_class_install_property(
      gobject_class, PROP_FORMAT,
      g_param_spec_enum("format", "Format", "Coded format of the output", GST_TYPE_VORN_MCFW_VENC_FORMAT, kH264,
                        static_cast<GParamFlags>(kReadWrite | GST_PARAM_MUTABLE_READY)));
  g_object_class_install_property(gobject_class, PROP_BITRATE,
                                  g_param_spec_int("bitrate", "Bit rate", "Target bit rate in bits per second (H.264)",
                                                   0, G_MAXINT, kDefaultBitrate, kPlaying));
  g_object_class_install_property(
      gobject_class, PROP_FRAMERATE,
      gst_param_spec_fraction("framerate", "Frame rate", "Frame rate of the stream; one key frame per second of frames",
                              0, 1, G_MAXINT, 1, 25, 1, kPlaying));
  g_object_class_install_property(
      gobject_class, PROP_CHANNEL_ID,
      g_param_spec_int("channel_id", "Channel", "Encoder channel of the board", 0, G_MAXINT, 0, kReadWrite));
  g_object_class_install_property(
      gobject_class, PROP_HEADERS,
      g_param_spec_enum("headers", "Headers", "How the H.264 parameter sets come out",
                        GST_TYPE_VORN_MCFW_VENC_HEADERS, DefaultHeaders(),
                        static_cast<GParamFlags>(kReadWrite | GST_PARAM_MUTABLE_READY)));
  g_object_class_install_property(
      gobject_class, PROP_COPY_ON_OUTPUT,
      g_param_spec_boolean("copy-on-output", "Copy on output",
                           "Copy encoded frames out of the encoder's memory (always so here)", FALSE, kReadWrite));

  gst_element_class_add_static_pad_template(element_class, &sink_template);
  gst_element_class_add_static_pad_template(element_class, &src_template);
  gst_element_class_set_static_metadata(element_class, "Video encoder (board stand-in)", "Codec/Encoder/Video",
                                        "Encodes NV12 video into H.264 or JPEG", "Vorn recorder team");
  element_class->change_state = gst_vorn_mcfw_venc_change_state;
  GST_DEBUG_CATEGORY_INIT(gst_vorn_mcfw_venc_debug, "mcfwvenc", 0, "board video encoder stand-in");
}

static void gst_vorn_mcfw_venc_init(GstVornMcfwVenc* self) {
  self->format = kH264;
  self->headers = DefaultHeaders();
  self->bitrate = kDefaultBitrate;
  self->fps_n = 25;
  self->fps_d = 1;
  gst_segment_init(&self->input_segment, GST_FORMAT_UNDEFINED);
  auto* klass = GST_ELEMENT_GET_CLASS(self);
  self->sinkpad = gst_ghost_pad_new_no_target_from_template("sink", gst_element_class_get_pad_template(klass, "sink"));
  self->srcpad = gst_ghost_pad_new_no_target_from_template("src", gst_element_class_get_pad_template(klass, "src"));
  gst_pad_set_event_function(self->sinkpad, gst_vorn_mcfw_venc_sink_event);
  gst_pad_set_query_function(self->srcpad, src_query);
  GstProxyPad* inner_src = gst_proxy_pad_get_internal(GST_PROXY_PAD(self->srcpad));
  gst_pad_set_query_function(GST_PAD(inner_src), inner_src_query);
  gst_object_unref(inner_src);
  gst_element_add_pad(GST_ELEMENT(self), self->sinkpad);
  gst_element_add_pad(GST_ELEMENT(self), self->srcpad);
  build_children(self);
}

// Serves what reaches its request pads as rtsp://<address>:<port>/channel_<N>,
// N being the channel number in the element's name ("streamer_ch_id_3" serves
// /channel_3; see ChannelNumberOf):
//   "h264_%u"  H.264 byte-stream in access units (from h264parse), served as
//              they come: a key frame brings its own parameter sets
//   "aac_%u"   raw AAC with codec_data (from voaacenc)
// one pad of each. The server listens from READY on, on a thread of its own;
// the element never waits for data or clients, so it reaches PAUSED and
// PLAYING at once. It listens on the "address" property, by default
// $VORN_RTSPSINK_ADDRESS or else every IPv4 address; "port" 0 takes any free
// port, which "bound-port" tells. A port that cannot be bound fails the change
// to READY with a warning message on the bus (not an error, which would stop
// the whole media pipeline: the pipeline goes on without this stream). An
// end-of-stream on one pad ends that medium for the clients; when every pad
// has had one, the element posts EOS. Session messages: see rtsp_service.h.

#include "gstrtspsink.h"

#include <array>
#include <memory>
#include <mutex>

#include "element_names.h"
#include "rtsp_service.h"

// Initialised in class_init; until the class exists, logging under this category has no category
// to use.
GST_DEBUG_CATEGORY(gst_vorn_rtsp_sink_debug);
#define GST_CAT_DEFAULT gst_vorn_rtsp_sink_debug

using vorn::board::Medium;

namespace {

// GObject reserves property id 0, so PROP_0 is only a placeholder and real ids start at 1.
enum { PROP_0, PROP_PORT, PROP_ADDRESS, PROP_BOUND_PORT, PROP_MOUNT_PATH };

constexpr gint kDefaultPort = 8554;
// Listens on every IPv4 address; used when the "address" property is null and as the param spec
// default.
constexpr char kDefaultAddress[] = "0.0.0.0";

// alignment=au means each buffer reaching the chain function is one whole access unit.
GstStaticPadTemplate video_template =
    GST_STATIC_PAD_TEMPLATE("h264_%u", GST_PAD_SINK, GST_PAD_REQUEST,
                            GST_STATIC_CAPS("video/x-h264, stream-format=(string)byte-stream, alignment=(string)au"));
GstStaticPadTemplate audio_template =
    GST_STATIC_PAD_TEMPLATE("aac_%u", GST_PAD_SINK, GST_PAD_REQUEST,
                            GST_STATIC_CAPS("audio/mpeg, mpegversion=(int)4, stream-format=(string)raw"));

// One lane per medium. The field comments name the lock that guards each field: segment is written
// by the pad's serialized events and read by its chain function, both on that pad's streaming
// thread.
struct Lane {
  GstPad* pad = nullptr;  // object lock
  GstSegment segment{};   // stream lock of the pad
  bool eos = false;       // object lock
};

// Held behind a pointer so its C++ members are constructed in init and destroyed in finalize. Lock
// order is service_mutex first, then the object lock; publish_media releases the object lock
// before taking service_mutex, so the two never invert.
struct RtspSinkState {
  std::mutex service_mutex;
  std::unique_ptr<vorn::board::RtspService> service;
  std::string mount;  // object lock
  // Written under the object lock; 0 whenever no service runs.
  gint bound_port = 0;
  // publish_media reads lanes[0] as video and lanes[1] as audio, so Medium::kVideo must cast to 0
  // and Medium::kAudio to 1.
  std::array<Lane, 2> lanes;
};

// Reads back the Medium that request_new_pad stored as an integer in the pad's element-private
// pointer, so it only works on pads made there.
Medium MediumOf(GstPad* pad) { return static_cast<Medium>(GPOINTER_TO_INT(gst_pad_get_element_private(pad))); }

}  // namespace

struct _GstVornRtspSink {
  GstElement parent;
  gint port;  // object lock
  // Owned copy, replaced in set_property and freed in finalize; null makes start_service fall back
  // to kDefaultAddress.
  gchar* address;
  RtspSinkState* state;
};

G_DEFINE_TYPE(GstVornRtspSink, gst_vorn_rtsp_sink, GST_TYPE_ELEMENT)
GST_ELEMENT_REGISTER_DEFINE(rtspsink, "rtspsink", GST_RANK_NONE, GST_TYPE_VORN_RTSP_SINK)

template <typename Action>
static void with_service(GstVornRtspSink* self, Action action) {
  // Without a service (before READY, after a failed start or after stop) the action is skipped, so
  // buffers and events are dropped silently. The action runs with the std::mutex held and must not
  // call with_service again, or it deadlocks.
  std::lock_guard lock(self->state->service_mutex);
  if (self->state->service) action(*self->state->service);
}

// Snapshots which lanes have a pad, then tells the service; with no service running this does
// nothing, and start_service publishes once the service is up.
static void publish_media(GstVornRtspSink* self) {
  GST_OBJECT_LOCK(self);
  const bool video = self->state->lanes[0].pad != nullptr;
  const bool audio = self->state->lanes[1].pad != nullptr;
  GST_OBJECT_UNLOCK(self);
  with_service(self, [&](vorn::board::RtspService& service) { service.SetMedia(video, audio); });
}

// Returns GST_FLOW_OK even when nothing is served, so upstream never sees an error from this
// element. The buffer is unreffed after Push, so Push must take its own reference to keep it.
static GstFlowReturn gst_vorn_rtsp_sink_chain(GstPad* pad, GstObject* parent, GstBuffer* buffer) {
  auto* self = GST_VORN_RTSP_SINK(parent);
  const Medium medium = MediumOf(pad);
  const GstSegment& segment = self->state->lanes[static_cast<size_t>(medium)].segment;
  // Example: with segment start 5 s and base 10 s, PTS 6 s becomes running time 11 s. A PTS
  // outside the segment or an invalid one yields GST_CLOCK_TIME_NONE.
  const GstClockTime running_time = gst_segment_to_running_time(&segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer));
  with_service(self, [&](vorn::board::RtspService& service) { service.Push(medium, buffer, running_time); });
  gst_buffer_unref(buffer);
  return GST_FLOW_OK;
}

// EOS of the element once every requested pad has ended.
static void note_end_of_stream(GstVornRtspSink* self, Medium medium, guint32 seqnum) {
  GST_OBJECT_LOCK(self);
  self->state->lanes[static_cast<size_t>(medium)].eos = true;
  bool all = true;
  // A lane without a pad counts as ended, so an element with only a video pad posts EOS on the
  // video EOS alone. A repeated EOS on a pad posts EOS again, since nothing records that it was
  // already posted.
  for (const Lane& lane : self->state->lanes) all = all && (lane.pad == nullptr || lane.eos);
  GST_OBJECT_UNLOCK(self);
  if (!all) return;
  GstMessage* message = gst_message_new_eos(GST_OBJECT(self));
  // The bus message carries the seqnum of the EOS event that completed the set.
  gst_message_set_seqnum(message, seqnum);
  gst_element_post_message(GST_ELEMENT(self), message);
}

// Every event is consumed and TRUE returned; none goes further, since this is a sink.
static gboolean gst_vorn_rtsp_sink_event(GstPad* pad, GstObject* parent, GstEvent* event) {
  auto* self = GST_VORN_RTSP_SINK(parent);
  const Medium medium = MediumOf(pad);
  Lane& lane = self->state->lanes[static_cast<size_t>(medium)];
  switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_CAPS: {
      GstCaps* caps = nullptr;
      // The caps belong to the event, which is unreffed below, so SetCaps must reference them to
      // keep them.
      gst_event_parse_caps(event, &caps);
      with_service(self, [&](vorn::board::RtspService& service) { service.SetCaps(medium, caps); });
      break;
    }
    case GST_EVENT_SEGMENT:
      gst_event_copy_segment(event, &lane.segment);
      break;
    case GST_EVENT_FLUSH_STOP:
      // Until the next segment event, running time equals the PTS.
      gst_segment_init(&lane.segment, GST_FORMAT_TIME);
      break;
    case GST_EVENT_STREAM_START:
      GST_OBJECT_LOCK(self);
      // A new stream may end again and count anew toward the element's EOS.
      lane.eos = false;
      GST_OBJECT_UNLOCK(self);
      break;
    case GST_EVENT_EOS:
      with_service(self, [&](vorn::board::RtspService& service) { service.EndOfStream(medium); });
      note_end_of_stream(self, medium, gst_event_get_seqnum(event));
      break;
    default:
      break;
  }
  gst_event_unref(event);
  return TRUE;
}

static GstPad* gst_vorn_rtsp_sink_request_new_pad(GstElement* element, GstPadTemplate* templ, const gchar* name,
                                                  const GstCaps*) {
  auto* self = GST_VORN_RTSP_SINK(element);
  // Any template other than h264_%u is taken as audio.
  const Medium medium = templ == gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(element), "h264_%u")
                            ? Medium::kVideo
                            : Medium::kAudio;
  Lane& lane = self->state->lanes[static_cast<size_t>(medium)];
  // Without a requested name, the channel number is appended: element "streamer_ch_id_3" gets pad
  // "h264_3" or "aac_3".
  gchar* pad_name = name != nullptr ? g_strdup(name)
                                    : g_strdup_printf("%s%s", medium == Medium::kVideo ? "h264_" : "aac_",
                                                      vorn::board::ChannelNumberOf(GST_ELEMENT_NAME(self)).c_str());
  GstPad* pad = gst_pad_new_from_template(templ, pad_name);
  g_free(pad_name);
  GST_OBJECT_LOCK(self);
  // The check and the claim happen under one object lock, so two concurrent requests cannot both
  // take the lane. A refused pad was never added and is just unreffed.
  if (lane.pad != nullptr) {
    GST_OBJECT_UNLOCK(self);
    GST_WARNING_OBJECT(self, "only one %s pad", medium == Medium::kVideo ? "video" : "audio");
    gst_object_unref(pad);
    return nullptr;
  }
  lane.pad = pad;
  lane.eos = false;
  GST_OBJECT_UNLOCK(self);
  gst_segment_init(&lane.segment, GST_FORMAT_TIME);
  // The medium tag and handlers are in place before the pad is added to the element.
  gst_pad_set_element_private(pad, GINT_TO_POINTER(static_cast<gint>(medium)));
  gst_pad_set_chain_function(pad, gst_vorn_rtsp_sink_chain);
  gst_pad_set_event_function(pad, gst_vorn_rtsp_sink_event);
  gst_element_add_pad(element, pad);
  publish_media(self);
  return pad;
}

static void gst_vorn_rtsp_sink_release_pad(GstElement* element, GstPad* pad) {
  auto* self = GST_VORN_RTSP_SINK(element);
  const Medium medium = MediumOf(pad);
  GST_OBJECT_LOCK(self);
  // Clearing the pad lets the lane be requested again and makes note_end_of_stream treat it as
  // ended.
  self->state->lanes[static_cast<size_t>(medium)].pad = nullptr;
  GST_OBJECT_UNLOCK(self);
  gst_pad_set_active(pad, FALSE);
  gst_element_remove_pad(element, pad);
  // Clients see the medium end, then the media set is republished without it.
  with_service(self, [&](vorn::board::RtspService& service) { service.EndOfStream(medium); });
  publish_media(self);
}

// Settings are copied under the object lock, so Start runs with no lock held. The mount comes from
// the element name, "/channel_3" for channel 3.
static gboolean start_service(GstVornRtspSink* self) {
  vorn::board::RtspService::Settings settings;
  GST_OBJECT_LOCK(self);
  settings.port = self->port;
  settings.address = self->address != nullptr ? self->address : kDefaultAddress;
  settings.mount = "/channel_" + vorn::board::ChannelNumberOf(GST_OBJECT_NAME(self));
  self->state->mount = settings.mount;
  GST_OBJECT_UNLOCK(self);

  std::string error;
  auto service = vorn::board::RtspService::Start(GST_ELEMENT(self), settings, &error);
  if (!service) {
    // A warning rather than an error; returning FALSE still fails the change to READY.
    GST_ELEMENT_WARNING(self, RESOURCE, OPEN_READ_WRITE,
                        ("Could not serve RTSP on %s port %d", settings.address.c_str(), settings.port),
                        ("%s", error.c_str()));
    return FALSE;
  }
  GST_INFO_OBJECT(self, "serving rtsp://%s:%d%s", settings.address.c_str(), service->bound_port(),
                  settings.mount.c_str());
  {
    std::lock_guard lock(self->state->service_mutex);
    GST_OBJECT_LOCK(self);
    // bound_port and service are updated under service_mutex together, so streaming threads see a
    // service only once bound_port is set.
    self->state->bound_port = service->bound_port();
    GST_OBJECT_UNLOCK(self);
    self->state->service = std::move(service);
  }
  publish_media(self);
  return TRUE;
}

static void stop_service(GstVornRtspSink* self) {
  std::unique_ptr<vorn::board::RtspService> service;
  {
    std::lock_guard lock(self->state->service_mutex);
    // After the move, with_service callers find no service and skip their work.
    service = std::move(self->state->service);
  }
  service.reset();  // outside the lock: stopping may wait for the server thread
  GST_OBJECT_LOCK(self);
  // mount is left as it was, so mount-path keeps its last value after stop.
  self->state->bound_port = 0;
  GST_OBJECT_UNLOCK(self);
}

static GstStateChangeReturn gst_vorn_rtsp_sink_change_state(GstElement* element, GstStateChange transition) {
  auto* self = GST_VORN_RTSP_SINK(element);
  // The service starts before the parent handles NULL to READY, so the element is listening once
  // READY is reached.
  if (transition == GST_STATE_CHANGE_NULL_TO_READY && !start_service(self)) return GST_STATE_CHANGE_FAILURE;
  const GstStateChangeReturn ret =
      GST_ELEMENT_CLASS(gst_vorn_rtsp_sink_parent_class)->change_state(element, transition);
  // Stopped after the parent leaves READY for NULL, or when the parent fails NULL to READY after
  // the service was started.
  if (transition == GST_STATE_CHANGE_READY_TO_NULL ||
      (transition == GST_STATE_CHANGE_NULL_TO_READY && ret == GST_STATE_CHANGE_FAILURE))
    stop_service(self);
  return ret;
}

static void gst_vorn_rtsp_sink_set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
  auto* self = GST_VORN_RTSP_SINK(object);
  GST_OBJECT_LOCK(self);
  switch (id) {
    case PROP_PORT:
      // A new port or address takes effect only when the service next starts from NULL.
      self->port = g_value_get_int(value);
      break;
    case PROP_ADDRESS:
      g_free(self->address);
      // Setting null is allowed; start_service then uses kDefaultAddress.
      self->address = g_value_dup_string(value);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
  GST_OBJECT_UNLOCK(self);
}

static void gst_vorn_rtsp_sink_get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
  auto* self = GST_VORN_RTSP_SINK(object);
  GST_OBJECT_LOCK(self);
  switch (id) {
    case PROP_PORT:
      g_value_set_int(value, self->port);
      break;
    case PROP_ADDRESS:
      g_value_set_string(value, self->address);
      break;
    case PROP_BOUND_PORT:
      g_value_set_int(value, self->state->bound_port);
      break;
    case PROP_MOUNT_PATH:
      // Empty until the first successful start.
      g_value_set_string(value, self->state->mount.c_str());
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
  GST_OBJECT_UNLOCK(self);
}

static void gst_vorn_rtsp_sink_finalize(GObject* object) {
  auto* self = GST_VORN_RTSP_SINK(object);
  // Stops a service still running if the element is finalized without reaching NULL; without a
  // service it does nothing.
  stop_service(self);
  g_free(self->address);
  delete self->state;
  G_OBJECT_CLASS(gst_vorn_rtsp_sink_parent_class)->finalize(object);
}

static void gst_vorn_rtsp_sink_class_init(GstVornRtspSinkClass* klass) {
  auto* gobject_class = G_OBJECT_CLASS(klass);
  auto* element_class = GST_ELEMENT_CLASS(klass);
  gobject_class->set_property = gst_vorn_rtsp_sink_set_property;
  gobject_class->get_property = gst_vorn_rtsp_sink_get_property;
  gobject_class->finalize = gst_vorn_rtsp_sink_finalize;

  constexpr auto kReadWrite =
      static_cast<GParamFlags>(G_PARAM_READWRITE | GST_PARAM_MUTABLE_READY | G_PARAM_STATIC_STRINGS);
  constexpr auto kReadable = static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS);
  g_object_class_install_property(gobject_class, PROP_PORT,
                                  g_param_spec_int("port", "Port", "TCP port of the RTSP server (0: any free port)", 0,
                                                   65535, kDefaultPort, kReadWrite));
  g_object_class_install_property(
      gobject_class, PROP_ADDRESS,
      g_param_spec_string("address", "Address", "Address the RTSP server listens on", kDefaultAddress, kReadWrite));
  // Tells the real port when "port" is 0.
  g_object_class_install_property(
      gobject_class, PROP_BOUND_PORT,
      g_param_spec_int("bound-port", "Bound port", "Port the server listens on from READY on (0 before)", 0, 65535, 0,
                       kReadable));
  g_object_class_install_property(
      gobject_class, PROP_MOUNT_PATH,
      g_param_spec_string("mount-path", "Mount path", "Path of the stream, /channel_ and the channel number", nullptr,
                          kReadable));

  gst_element_class_add_static_pad_template(element_class, &video_template);
  gst_element_class_add_static_pad_template(element_class, &audio_template);
  gst_element_class_set_static_metadata(element_class, "Live RTSP server sink (board stand-in)", "Sink/Network",
                                        "Serves H.264 video and AAC audio over RTSP", "Vorn recorder team");
  element_class->request_new_pad = gst_vorn_rtsp_sink_request_new_pad;
  element_class->release_pad = gst_vorn_rtsp_sink_release_pad;
  element_class->change_state = gst_vorn_rtsp_sink_change_state;
  GST_DEBUG_CATEGORY_INIT(gst_vorn_rtsp_sink_debug, "rtspsink", 0, "board RTSP sink stand-in");
}

static void gst_vorn_rtsp_sink_init(GstVornRtspSink* self) {
  self->port = kDefaultPort;
  // A simulated board may keep its streams on loopback.
  const char* address = g_getenv("VORN_RTSPSINK_ADDRESS");
  // An empty VORN_RTSPSINK_ADDRESS counts as unset.
  self->address = g_strdup(address != nullptr && *address != '\0' ? address : kDefaultAddress);
  self->state = new RtspSinkState();
  // Marks the element as a sink, so bins count it when gathering EOS from their sinks.
  GST_OBJECT_FLAG_SET(self, GST_ELEMENT_FLAG_SINK);
}

/**
 * SECTION:element-segmentation
 *
 * Records the streams of its request sink pads into chunk files on the
 * current storage mount point.  Video pads ("h264_%u", "jpeg_%u") and audio
 * pads ("pcm16_%u", "alaw_%u", "mulaw_%u") may be requested in any number;
 * each chunk file is named after the time it was opened (UTC,
 * "2024-05-01_12-00-00", "_1" ... added when taken) with the pad's name as
 * extension, and a video chunk has an ".index" file beside it.  Recording
 * starts on a video key frame, with the audio lined up to it.  Every video
 * chunk begins with a key frame and, for H.264, the stream's parameter sets
 * (SPS and PPS), whether the encoder repeats them in front of its key frames
 * or sends them once in buffers flagged HEADER; a full chunk therefore runs
 * on to the next key frame.  Buffers flagged DECODE_ONLY or DROPPABLE, and
 * HEADER buffers without a picture, are not recorded.
 *
 * Nothing is recorded until the application has sent the storage and record
 * events below, so a launch line only builds the pipeline:
 * |[
 * gst-launch-1.0 -e segmentation name=recorder \
 *   videotestsrc is-live=true ! x264enc tune=zerolatency ! h264parse ! \
 *   video/x-h264,stream-format=byte-stream,alignment=nal ! recorder.h264_0 \
 *   audiotestsrc is-live=true ! audio/x-raw,format=S16LE,rate=8000,channels=1 ! recorder.pcm16_0
 * ]|
 *
 * Custom downstream events, on any sink pad:
 * - "storage_change" (slot_mount_path: string): record on this mount point
 *   from the next chunk on. The audio and video files of one chunk always
 *   lie together: a chunk that one stream has begun is begun by the other
 *   where the first began it.
 * - "storage_change_if" (slot_mount_path_test, slot_mount_path: string):
 *   recording leaves slot_mount_path_test.  With no mount point or
 *   slot_mount_path_test the current one, the open chunks are closed and
 *   recording starts again on slot_mount_path at once (the video at its
 *   next key frame).  With another current mount point, that one stays,
 *   and chunks still open on slot_mount_path_test are closed, as for
 *   "storage_clear_if".
 * - "storage_clear": no mount point; open chunks are closed and recording
 *   waits for the next one.
 * - "storage_clear_if" (slot_mount_path_test: string): the same, only when
 *   the current mount point is slot_mount_path_test; with another mount
 *   point, chunks still open on slot_mount_path_test are closed, of both
 *   streams, and recording goes on on the current one: a chunk already
 *   begun there goes on, and each stream's next chunk joins it there.
 * - "record_state_enable" (state_enable: int, max_duration: int): 1 starts
 *   recording with chunks of at most max_duration seconds, any other value
 *   stops it.
 * An event without its fields is logged and changes nothing.  The caps give
 * the audio rate, channels and sample size and the video frame rate.
 *
 * Element messages on the bus:
 * - "create" (counter, create_time: int64; file_name, file_path: string): a
 *   chunk file was opened.
 * - "close" (counter, duration, size: int64; file_name, file_path: string;
 *   record_close: int64): a chunk file was closed; record_close is 1 when
 *   the recording ends with it (no mount point, another mount point, or
 *   recording stopped).
 * - "error" (message, element: string): a chunk could not be opened or
 *   written (a data file never takes a medium's last MiB, kept for the
 *   chunks' bookkeeping), or a stream's parameters cannot be recorded.
 * - "medium_full" (file_path: string): a chunk's write found no room on
 *   the medium at file_path.  The chunk is closed with record_close 1, and
 *   so is the other stream's chunk open there; both streams record nothing
 *   more there, and nothing more at all until the next storage event when
 *   that medium was current, so that the application can send the
 *   recording elsewhere (or back, once it freed room) at the next key
 *   frame.
 *
 * PAUSED to READY stops recording; READY to NULL drops every recording state.
 */

// The GStreamer side of the recorder: registration, request pads, caps,
// the custom storage and record events, chain functions and state changes.
// Nothing thrown by the recording core may leave a GStreamer callback: every
// entry point catches, logs and carries on.

#include "gstsegmentation.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>

#include "debug_category.h"
#include "gst_buffer.h"
#include "gst_file_dispatcher.h"

GST_DEBUG_CATEGORY(gst_segmentation_debug);

using segmentation::GSTBuffer;
using segmentation::GSTFileDispatcher;
using segmentation::SegmentatorParameters;

namespace {

constexpr std::uint8_t kAudioUnit = 2;  // cuts inside audio keep 16-bit samples whole
constexpr std::uint8_t kVideoUnit = 1;

const char* const kPcm16Caps =
    "audio/x-raw,format = (string) { S16LE }, channels = (int) { 1, 2 }, rate = (int) [ 8000, 96000 ]";
const char* const kAlawCaps = "audio/x-alaw,channels = (int) { 1, 2 }, rate = (int) [ 8000, 96000 ]";
const char* const kMulawCaps = "audio/x-mulaw,channels = (int) { 1, 2 }, rate = (int) [ 8000, 96000 ]";
const char* const kH264Caps =
    "video/x-h264,framerate = (fraction) [ 0/1, 60/1 ], alignment = (string) { nal }, stream-format = "
    "(string) { byte-stream } ";
const char* const kJpegCaps = "image/jpeg,framerate = (fraction) [ 0/1, 60/1 ] ";

GstStaticPadTemplate pcm16_template =
    GST_STATIC_PAD_TEMPLATE("pcm16_%u", GST_PAD_SINK, GST_PAD_REQUEST, GST_STATIC_CAPS(kPcm16Caps));
GstStaticPadTemplate alaw_template =
    GST_STATIC_PAD_TEMPLATE("alaw_%u", GST_PAD_SINK, GST_PAD_REQUEST, GST_STATIC_CAPS(kAlawCaps));
GstStaticPadTemplate mulaw_template =
    GST_STATIC_PAD_TEMPLATE("mulaw_%u", GST_PAD_SINK, GST_PAD_REQUEST, GST_STATIC_CAPS(kMulawCaps));
GstStaticPadTemplate h264_template =
    GST_STATIC_PAD_TEMPLATE("h264_%u", GST_PAD_SINK, GST_PAD_REQUEST, GST_STATIC_CAPS(kH264Caps));
GstStaticPadTemplate jpeg_template =
    GST_STATIC_PAD_TEMPLATE("jpeg_%u", GST_PAD_SINK, GST_PAD_REQUEST, GST_STATIC_CAPS(kJpegCaps));

enum class Stream { kAudio, kVideo };

// A pad whose name starts with "h264" or "jpeg" carries video, any other audio.
Stream StreamOfPadName(const char* name) {
  return std::strncmp(name, "h264", 4) == 0 || std::strncmp(name, "jpeg", 4) == 0 ? Stream::kVideo
                                                                                  : Stream::kAudio;
}

Stream StreamOfPad(GstPad* pad) {
  gchar* name = gst_pad_get_name(pad);
  const Stream stream = StreamOfPadName(name);
  g_free(name);
  return stream;
}

// Runs an operation of the recording core from a GStreamer callback.
template <class Operation>
void Guarded(GstSegmentation* self, const char* where, Operation&& operation) {
  try {
    operation();
  } catch (const std::exception& error) {
    GST_ERROR_OBJECT(self, "%s: %s", where, error.what());
  } catch (...) {
    GST_ERROR_OBJECT(self, "%s: unknown exception", where);
  }
}

// Tells the dispatcher that a pad carries its stream: the stream takes part
// in recording and its files are named after the pad.
void RegisterStream(GstSegmentation* self, const std::string& pad_name) {
  auto set_extension = [&pad_name](SegmentatorParameters& parameters) { parameters.extension = pad_name; };
  if (StreamOfPadName(pad_name.c_str()) == Stream::kVideo) {
    self->dispatcher->EnableVideo();
    self->dispatcher->UpdateVideoParameters(set_extension);
  } else {
    self->dispatcher->EnableAudio();
    self->dispatcher->UpdateAudioParameters(set_extension);
  }
}

// Called with the element lock held.
void ReplaceDispatcher(GstSegmentation* self) {
  auto fresh = std::make_unique<GSTFileDispatcher>(GST_ELEMENT(self));
  delete self->dispatcher;  // open chunks are closed, without messages
  self->dispatcher = fresh.release();
  for (GList* item = self->pads; item; item = item->next) {
    gchar* name = gst_pad_get_name(GST_PAD(item->data));
    RegisterStream(self, name);
    g_free(name);
  }
}

bool HasPadOfStream(GstSegmentation* self, Stream stream) {
  for (GList* item = self->pads; item; item = item->next)
    if (StreamOfPad(GST_PAD(item->data)) == stream) return true;
  return false;
}

// "h264_%u" -> the first "h264_N" the element does not have yet.
gchar* MakeFreePadName(GstElement* element, GstPadTemplate* templ) {
  const gchar* pattern = GST_PAD_TEMPLATE_NAME_TEMPLATE(templ);
  const gchar* percent = std::strchr(pattern, '%');
  const std::string prefix(pattern, percent ? static_cast<std::size_t>(percent - pattern) : std::strlen(pattern));
  for (guint number = 0;; ++number) {
    gchar* candidate = g_strdup_printf("%s%u", prefix.c_str(), number);
    GstPad* existing = gst_element_get_static_pad(element, candidate);
    if (!existing) return candidate;
    gst_object_unref(existing);
    g_free(candidate);
  }
}

void ApplyAudioCaps(GstSegmentation* self, GstCaps* caps) {
  const GstStructure* structure = gst_caps_get_structure(caps, 0);
  if (!structure) return;
  gint channels = 0, rate = 0, bits = 8;
  gst_structure_get_int(structure, "channels", &channels);
  gst_structure_get_int(structure, "rate", &rate);
  if (gst_structure_has_name(structure, "audio/x-raw")) {
    const gchar* format = gst_structure_get_string(structure, "format");
    if (!format || std::sscanf(format, "S%dLE", &bits) != 1) bits = 0;
  }
  GST_DEBUG_OBJECT(self, "audio rate %d channels %d bits %d", rate, channels, bits);
  self->dispatcher->UpdateAudioParameters([&](SegmentatorParameters& parameters) {
    parameters.rate = static_cast<std::uint32_t>(MAX(rate, 0));
    parameters.channels = static_cast<std::uint32_t>(MAX(channels, 0));
    parameters.bits = static_cast<std::uint32_t>(MAX(bits, 0));
  });
}

void ApplyVideoCaps(GstSegmentation* self, GstCaps* caps) {
  const GstStructure* structure = gst_caps_get_structure(caps, 0);
  if (!structure) return;
  gint numerator = 0, denominator = 1;
  if (!gst_structure_get_fraction(structure, "framerate", &numerator, &denominator)) {
    numerator = 0;
    denominator = 1;
  }
  GST_DEBUG_OBJECT(self, "video framerate %d/%d", numerator, denominator);
  self->dispatcher->UpdateVideoParameters([&](SegmentatorParameters& parameters) {
    parameters.rate = static_cast<std::uint32_t>(MAX(numerator, 0));
    parameters.rate_denominator = static_cast<std::uint32_t>(MAX(denominator, 0));
  });
}

// Reads a string field of a storage event; logs and answers null when the
// event lacks it (such an event changes nothing).
const gchar* RequiredString(GstSegmentation* self, const GstStructure* structure, const char* field) {
  const gchar* value = gst_structure_get_string(structure, field);
  if (!value)
    GST_WARNING_OBJECT(self, "%s without string \"%s\" ignored", gst_structure_get_name(structure), field);
  return value;
}

void ApplyCustomEvent(GstSegmentation* self, const GstStructure* structure) {
  GSTFileDispatcher* dispatcher = self->dispatcher;
  GST_DEBUG_OBJECT(self, "custom event %" GST_PTR_FORMAT, structure);
  if (gst_structure_has_name(structure, "storage_change")) {
    if (const gchar* path = RequiredString(self, structure, "slot_mount_path")) dispatcher->SetMountPoint(path);
  } else if (gst_structure_has_name(structure, "storage_change_if")) {
    const gchar* test = RequiredString(self, structure, "slot_mount_path_test");
    const gchar* path = RequiredString(self, structure, "slot_mount_path");
    if (test && path) dispatcher->SetMountPointIf(test, path);
  } else if (gst_structure_has_name(structure, "storage_clear")) {
    dispatcher->SetMountPointClear();
  } else if (gst_structure_has_name(structure, "storage_clear_if")) {
    if (const gchar* test = RequiredString(self, structure, "slot_mount_path_test"))
      dispatcher->SetMountPointClearIf(test);
  } else if (gst_structure_has_name(structure, "record_state_enable")) {
    gint state_enable = 0;
    if (!gst_structure_get_int(structure, "state_enable", &state_enable)) {
      GST_WARNING_OBJECT(self, "record_state_enable without \"state_enable\" ignored");
      return;
    }
    if (state_enable != 1) {
      dispatcher->SetRecordDisable();
      return;
    }
    gint max_duration = 0;
    if (!gst_structure_get_int(structure, "max_duration", &max_duration)) {
      GST_WARNING_OBJECT(self, "record_state_enable without \"max_duration\" ignored");
      return;
    }
    dispatcher->SetDuration(max_duration);
    dispatcher->SetRecordEnable();
  }
}

gboolean HandleSinkEvent(GstPad* pad, GstObject* parent, GstEvent* event, Stream stream) {
  GstSegmentation* self = GST_SEGMENTATION(parent);
  Guarded(self, "event", [&] {
    if (GST_EVENT_TYPE(event) == GST_EVENT_CAPS) {
      GstCaps* caps = nullptr;
      gst_event_parse_caps(event, &caps);
      if (stream == Stream::kVideo) {
        ApplyVideoCaps(self, caps);
      } else {
        ApplyAudioCaps(self, caps);
      }
    } else if (GST_EVENT_TYPE(event) == GST_EVENT_CUSTOM_DOWNSTREAM) {
      if (const GstStructure* structure = gst_event_get_structure(event)) ApplyCustomEvent(self, structure);
    }
  });
  return gst_pad_event_default(pad, parent, event);
}

GstFlowReturn HandleChain(GstObject* parent, GstBuffer* buffer, Stream stream) {
  GstSegmentation* self = GST_SEGMENTATION(parent);
  constexpr guint kNotRecorded = GST_BUFFER_FLAG_DECODE_ONLY | GST_BUFFER_FLAG_DROPPABLE;
  // Stream headers matter to video only: its parameter sets lead every chunk.
  const bool header = GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_HEADER);
  if ((GST_BUFFER_FLAGS(buffer) & kNotRecorded) || (header && stream != Stream::kVideo)) {
    gst_buffer_unref(buffer);
    return GST_FLOW_OK;
  }
  Guarded(self, "chain", [&] {
    // The wrapper owns the buffer from here on, even when mapping fails.
    std::unique_ptr<GSTBuffer> wrapped(
        new (std::nothrow) GSTBuffer(buffer, stream == Stream::kVideo ? kVideoUnit : kAudioUnit));
    if (!wrapped) {
      gst_buffer_unref(buffer);
      throw std::bad_alloc();
    }
    if (header) {
      self->dispatcher->PushVideoHeader(std::move(wrapped));
    } else if (stream == Stream::kVideo) {
      self->dispatcher->PushVideoBuffer(std::move(wrapped));
    } else {
      self->dispatcher->PushAudioBuffer(std::move(wrapped));
    }
  });
  return GST_FLOW_OK;
}

}  // namespace

G_DEFINE_TYPE(GstSegmentation, gst_segmentation, GST_TYPE_ELEMENT)

static gboolean gst_segmentation_sink_event_audio(GstPad* pad, GstObject* parent, GstEvent* event) {
  GST_DEBUG_OBJECT(parent, "enter");
  return HandleSinkEvent(pad, parent, event, Stream::kAudio);
}

static gboolean gst_segmentation_sink_event_video(GstPad* pad, GstObject* parent, GstEvent* event) {
  GST_DEBUG_OBJECT(parent, "enter");
  return HandleSinkEvent(pad, parent, event, Stream::kVideo);
}

static GstFlowReturn gst_segmentation_chain_audio(GstPad* /*pad*/, GstObject* parent, GstBuffer* buffer) {
  return HandleChain(parent, buffer, Stream::kAudio);
}

static GstFlowReturn gst_segmentation_chain_video(GstPad* /*pad*/, GstObject* parent, GstBuffer* buffer) {
  return HandleChain(parent, buffer, Stream::kVideo);
}

// Push mode only: a peer offering seekable pull scheduling is asked for pull
// mode, which the pads refuse.
static gboolean gst_segmentation_activate(GstPad* pad, GstObject* parent) {
  GST_DEBUG_OBJECT(parent, "enter");
  GstQuery* query = gst_query_new_scheduling();
  if (!query) {
    GST_ERROR_OBJECT(parent, "gst_query_new_scheduling() failed()");
    return FALSE;
  }
  const gboolean pull = gst_pad_peer_query(pad, query) &&
                        gst_query_has_scheduling_mode_with_flags(query, GST_PAD_MODE_PULL,
                                                                 GST_SCHEDULING_FLAG_SEEKABLE);
  gst_query_unref(query);
  return gst_pad_activate_mode(pad, pull ? GST_PAD_MODE_PULL : GST_PAD_MODE_PUSH, TRUE);
}

static gboolean gst_segmentation_activate_mode(GstPad* /*pad*/, GstObject* /*parent*/, GstPadMode mode,
                                               gboolean /*active*/) {
  return mode != GST_PAD_MODE_PULL;
}

static GstPad* gst_segmentation_request_new_pad(GstElement* element, GstPadTemplate* templ, const gchar* name,
                                                const GstCaps* /*caps*/) {
  GstSegmentation* self = GST_SEGMENTATION(element);
  GST_DEBUG_OBJECT(self, "enter");
  g_mutex_lock(&self->lock);
  gchar* pad_name = name ? g_strdup(name) : MakeFreePadName(element, templ);
  GstPad* pad = gst_pad_new_from_template(templ, pad_name);
  if (!pad) {
    GST_ERROR_OBJECT(self, "gst_pad_new_from_template() failed");
    g_free(pad_name);
    g_mutex_unlock(&self->lock);
    return nullptr;
  }
  const Stream stream = StreamOfPadName(pad_name);
  if (stream == Stream::kVideo) {
    gst_pad_set_event_function(pad, gst_segmentation_sink_event_video);
    gst_pad_set_chain_function(pad, gst_segmentation_chain_video);
  } else {
    gst_pad_set_event_function(pad, gst_segmentation_sink_event_audio);
    gst_pad_set_chain_function(pad, gst_segmentation_chain_audio);
  }
  Guarded(self, "request_new_pad", [&] { RegisterStream(self, pad_name); });
  g_free(pad_name);
  gst_pad_set_activate_function(pad, gst_segmentation_activate);
  gst_pad_set_activatemode_function(pad, gst_segmentation_activate_mode);

  if (!gst_pad_set_active(pad, TRUE)) {
    GST_ERROR_OBJECT(self, "gst_pad_set_active() failed()");
    gst_object_unref(pad);
    g_mutex_unlock(&self->lock);
    return nullptr;
  }
  if (!gst_element_add_pad(element, pad)) {
    GST_ERROR_OBJECT(self, "gst_element_add_pad() failed()");
    gst_object_unref(pad);
    g_mutex_unlock(&self->lock);
    return nullptr;
  }
  self->pads = g_list_append(self->pads, pad);
  g_mutex_unlock(&self->lock);
  return pad;
}

// A stream whose last pad goes takes no further part in recording: a start
// would otherwise wait for a video key frame that never comes.
static void gst_segmentation_release_pad(GstElement* element, GstPad* pad) {
  GstSegmentation* self = GST_SEGMENTATION(element);
  GST_DEBUG_OBJECT(self, "enter");
  gst_pad_set_active(pad, FALSE);
  g_mutex_lock(&self->lock);
  const Stream stream = StreamOfPad(pad);
  self->pads = g_list_remove(self->pads, pad);
  gst_element_remove_pad(element, pad);
  if (!HasPadOfStream(self, stream)) {
    Guarded(self, "release_pad", [&] {
      if (stream == Stream::kVideo) {
        self->dispatcher->DisableVideo();
      } else {
        self->dispatcher->DisableAudio();
      }
    });
  }
  g_mutex_unlock(&self->lock);
}

static GstStateChangeReturn gst_segmentation_change_state(GstElement* element, GstStateChange transition) {
  GstSegmentation* self = GST_SEGMENTATION(element);
  GST_DEBUG_OBJECT(self, "enter");
  if (GST_ELEMENT_CLASS(gst_segmentation_parent_class)->change_state(element, transition) ==
      GST_STATE_CHANGE_FAILURE)
    return GST_STATE_CHANGE_FAILURE;
  switch (transition) {
    case GST_STATE_CHANGE_PAUSED_TO_READY:
      Guarded(self, "change_state", [&] { self->dispatcher->SetRecordDisable(); });
      break;
    case GST_STATE_CHANGE_READY_TO_NULL:
      // No recording state survives NULL; a fresh dispatcher serves the
      // element should it be started again.
      g_mutex_lock(&self->lock);
      Guarded(self, "change_state", [&] { ReplaceDispatcher(self); });
      g_mutex_unlock(&self->lock);
      break;
    default:
      break;
  }
  return GST_STATE_CHANGE_SUCCESS;
}

static void gst_segmentation_finalize(GObject* object) {
  GstSegmentation* self = GST_SEGMENTATION(object);
  delete self->dispatcher;
  self->dispatcher = nullptr;
  g_list_free(self->pads);
  self->pads = nullptr;
  g_mutex_clear(&self->lock);
  G_OBJECT_CLASS(gst_segmentation_parent_class)->finalize(object);
}

static void gst_segmentation_class_init(GstSegmentationClass* klass) {
  GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
  if (!gst_segmentation_parent_class) {
    GST_ERROR("parent_class is NULL");
    return;
  }
  G_OBJECT_CLASS(klass)->finalize = gst_segmentation_finalize;
  gst_element_class_set_static_metadata(element_class, "Segmentation", "Segmentation",
                                        "Segmentation video or audio data",
                                        "Vorn recorder team <recorder@vorn.example>");
  for (GstStaticPadTemplate* templ : {&pcm16_template, &alaw_template, &mulaw_template, &h264_template, &jpeg_template})
    gst_element_class_add_static_pad_template(element_class, templ);
  element_class->request_new_pad = GST_DEBUG_FUNCPTR(gst_segmentation_request_new_pad);
  element_class->release_pad = GST_DEBUG_FUNCPTR(gst_segmentation_release_pad);
  element_class->change_state = GST_DEBUG_FUNCPTR(gst_segmentation_change_state);
}

static void gst_segmentation_init(GstSegmentation* self) {
  self->pads = nullptr;
  g_mutex_init(&self->lock);
  self->dispatcher = new GSTFileDispatcher(GST_ELEMENT(self));
}

static gboolean plugin_init(GstPlugin* plugin) {
  GST_DEBUG_CATEGORY_INIT(gst_segmentation_debug, "segmentation", 0, "Template segmentation");
  return gst_element_register(plugin, "segmentation", GST_RANK_NONE, GST_TYPE_SEGMENTATION);
}

// The plug-in is called "segmentation" but lives in libgstslicer.so, so its
// descriptor is exported under the name GStreamer derives from the file.
extern "C" {
GST_PLUGIN_EXPORT const GstPluginDesc* gst_plugin_slicer_get_desc(void);
}

static const GstPluginDesc slicer_plugin_desc = {
    GST_VERSION_MAJOR, GST_VERSION_MINOR, "segmentation", "Template segmentation", plugin_init, "1.0.0",
    "Proprietary", "my-plugin-package", "GStreamer", "https://vorn.example/recorder", nullptr, GST_PADDING_INIT};

const GstPluginDesc* gst_plugin_slicer_get_desc(void) { return &slicer_plugin_desc; }

// The stand-in elements in real pipelines, launched as the media daemon
// describes them.

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/check/gstharness.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace vorn::board::test {
namespace {

using namespace std::chrono_literals;

// Runs gst-inspect-1.0 on each element and checks the output by plain substring search, so an item
// passes if it appears anywhere in the text, for example "NV12" inside any caps listing rather
// than under a particular pad.
TEST(BoardStandIn, InspectShowsEveryElementWithWhatThePipelinesUse) {
  struct Case {
    const char* element;
    // Property names here use the dashed canonical spelling that gst-inspect prints, even where
    // the pipelines elsewhere write them with underscores.
    std::vector<const char*> items;  // properties (canonical names) and pad templates
  };
  const std::vector<Case> cases = {
      {"mcfwvenc",
       {"format", "bitrate", "framerate", "channel-id", "copy-on-output", "h264-intra", "mjpeg", "headers", "in-band"}},
      {"synchronization", {"framerate", "in_video_raw_%u", "in_audio_raw", "out_video_raw_0", "out_audio_raw"}},
      {"bufferization", {"buffering-time"}},
      {"motion", {"pmotion-level", "pmotion-level-pts", "NV12"}},
      {"acousto", {"acousto-enable", "paudio-level-db", "paudio-level-raw", "paudio-level-pts"}},
      {"rtspsink", {"port", "address", "bound-port", "h264_%u", "aac_%u"}},
      {"alsasrc", {"device", "buffer-time", "provide-clock", "do-timestamp", "control-file", "S16LE"}},
  };
  for (const Case& c : cases) {
    // 2>&1 merges stderr into the captured text, so a "No such element" report from gst-inspect
    // ends up in the failure message.
    const std::string output = RunCommand(std::string("gst-inspect-1.0 ") + c.element + " 2>&1");
    // The plugin's library file must be named in the output, so an element of the same name from
    // another installed plugin does not satisfy the check.
    EXPECT_NE(output.find("libgstboardstandin.so"), std::string::npos) << c.element << ":\n" << output;
    for (const char* item : c.items) EXPECT_NE(output.find(item), std::string::npos) << c.element << " lacks " << item;
  }
}

// Every element, described as the media daemon describes it, reaches
// PLAYING at once without any data.
TEST(BoardStandIn, ElementsOfTheDaemonsDescriptionsPlayWithoutData) {
  // Property names with underscores such as channel_id or buffering_time are accepted because
  // GObject treats '_' and '-' alike in property names; port=0 on rtspsink lets the system pick
  // the port, so the test never collides with a busy one.
  const std::vector<std::string> descriptions = {
      "mcfwvenc name=video_enc_ch_id_0 format=h264 copy-on-output=true framerate=25/1 bitrate=2000000 channel_id=0",
      "mcfwvenc name=video_enc_ch_id_1 format=h264-intra copy-on-output=true framerate=12/1 bitrate=1000000 "
      "channel_id=1",
      "mcfwvenc name=video_enc_ch_id_2 format=mjpeg copy-on-output=true framerate=25/1 bitrate=3000000 channel_id=2",
      "synchronization name=synchronization_ch_id_0",
      "bufferization buffering_time=5 name=video_buf_ch_id_0",
      "motion name=motion_ch_id_0",
      "acousto acousto_enable=true name=acousto_ch_id_0",
      "alsasrc buffer-time=15000000 provide-clock=false do-timestamp=true device=hw:0 name=asrc_ch_id_0",
      "rtspsink  name=streamer_ch_id_0 port=0 address=127.0.0.1",
  };
  for (const std::string& description : descriptions) {
    Pipeline pipeline(description);
    ASSERT_TRUE(pipeline) << description;
    // NO_PREROLL is what a live element such as a capture source reports on reaching PLAYING, so
    // it counts as success alongside SUCCESS.
    const GstStateChangeReturn ret = pipeline.SetState(GST_STATE_PLAYING);
    EXPECT_TRUE(ret == GST_STATE_CHANGE_SUCCESS || ret == GST_STATE_CHANGE_NO_PREROLL) << description;
    GstState state = GST_STATE_VOID_PENDING;
    // A timeout of 0 queries the current state without waiting, so the pipeline must already be
    // PLAYING when SetState returns, which is the "at once" of the test's comment.
    gst_element_get_state(pipeline.get(), &state, nullptr, 0);
    EXPECT_EQ(state, GST_STATE_PLAYING) << description;
  }
}

TEST(BoardStandIn, EncoderFormatsAreSetAsTheDaemonWritesThem) {
  Pipeline pipeline("mcfwvenc name=enc format=h264-intra framerate=12/1 bitrate=1500000 channel_id=3");
  ASSERT_TRUE(pipeline);
  GstElement* encoder = pipeline.Element("enc");
  gint bitrate = 0, channel = 0, n = 0, d = 0;
  // The framerate property is a GstFraction, which g_object_get cannot split into two ints, so it
  // is read through a GValue and taken apart with the fraction accessors.
  GValue fps = G_VALUE_INIT;
  g_value_init(&fps, GST_TYPE_FRACTION);
  g_object_get_property(G_OBJECT(encoder), "framerate", &fps);
  n = gst_value_get_fraction_numerator(&fps);
  d = gst_value_get_fraction_denominator(&fps);
  g_value_unset(&fps);
  g_object_get(encoder, "bitrate", &bitrate, "channel_id", &channel, nullptr);
  EXPECT_EQ(bitrate, 1500000);
  EXPECT_EQ(channel, 3);
  EXPECT_EQ(n, 12);
  EXPECT_EQ(d, 1);
  GError* error = nullptr;
  // gst_parse_launch can set an error and still return a partly built element, so the result is
  // released whenever it is non-null.
  GstElement* bad = gst_parse_launch("mcfwvenc format=vp8", &error);
  EXPECT_NE(error, nullptr) << "an unknown format is refused";
  g_clear_error(&error);
  if (bad != nullptr) gst_object_unref(bad);
}

// The recorder's H.264 pads take "alignment=nal": the encoder offers that
// label, and every buffer still holds one whole frame.
TEST(BoardStandIn, EncoderOutputIsLabelledNalOneFramePerBuffer) {
  // Both H.264 variants must negotiate against a downstream filter that demands alignment=nal; if
  // the encoder did not offer that label, linking would fail and no samples would arrive.
  for (const char* format : {"h264", "h264-intra"}) {
    SCOPED_TRACE(format);
    Pipeline pipeline(std::string("videotestsrc num-buffers=10 ! "
                                  "video/x-raw,format=NV12,width=720,height=576,framerate=25/1 ! mcfwvenc format=") +
                      format + " ! video/x-h264,stream-format=byte-stream,alignment=nal ! appsink name=out sync=false");
    ASSERT_TRUE(pipeline);
    ASSERT_NE(pipeline.SetState(GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    auto* sink = GST_APP_SINK(pipeline.Element("out"));
    int frames = 0;
    std::string alignment;
    // try_pull returns null either at EOS or when kEventMarginGst passes with nothing, so the
    // is_eos check after the loop tells a finished stream from a stalled one.
    while (GstSample* sample = gst_app_sink_try_pull_sample(sink, kEventMarginGst)) {
      ++frames;
      const gchar* value = gst_structure_get_string(gst_caps_get_structure(gst_sample_get_caps(sample), 0), "alignment");
      // Only the last sample's caps are kept; caps do not change within this stream, so one value
      // stands for all ten buffers.
      alignment = value != nullptr ? value : "";
      gst_sample_unref(sample);
    }
    EXPECT_TRUE(gst_app_sink_is_eos(sink));
    EXPECT_EQ(frames, 10);
    EXPECT_EQ(alignment, "nal");
  }
}

// The NAL unit types of an H.264 byte stream, in order.
std::vector<int> UnitTypes(const guint8* data, gsize size) {
  std::vector<int> types;
  // Scans for the three-byte start code 00 00 01, which also finds four-byte codes through their
  // last three bytes; i + 3 < size guarantees the header byte after the code exists, and its low
  // five bits are the nal_unit_type, e.g. 00 00 00 01 67 matches at i = 1 and gives 0x67 & 0x1F =
  // 7.
  for (gsize i = 0; i + 3 < size; ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) types.push_back(data[i + 3] & 0x1F);
  }
  return types;
}

// A buffer the encoder gave: its NAL unit types and flags.
struct EncodedBuffer {
  std::vector<int> types;
  bool header = false;
  bool delta = false;

  // True if any unit of the buffer has this type; a buffer may carry several units, such as SPS,
  // PPS and IDR together.
  bool Holds(int type) const { return std::count(types.begin(), types.end(), type) > 0; }
};

// The buffers that reach the appsink until the stream ends.
std::vector<EncodedBuffer> PullEncoded(GstAppSink* sink) {
  std::vector<EncodedBuffer> buffers;
  // Collects every sample until EOS or until no sample arrives within kEventMarginGst, mapping
  // each one read-only so its payload can be scanned.
  while (GstSample* sample = gst_app_sink_try_pull_sample(sink, kEventMarginGst)) {
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    EncodedBuffer encoded;
    GstMapInfo map;
    if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      encoded.types = UnitTypes(map.data, map.size);
      gst_buffer_unmap(buffer, &map);
    } else {
      // A buffer that cannot be mapped is still recorded, with an empty type list, so its flags
      // are counted and the frame totals stay correct.
      ADD_FAILURE() << "a buffer could not be read";
    }
    encoded.header = GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_HEADER);
    encoded.delta = GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
    buffers.push_back(encoded);
    gst_sample_unref(sample);
  }
  return buffers;
}

// The board's encoder may announce its parameter sets (SPS 7, PPS 8) either
// way: in front of every key frame (IDR slices, 5), or once, in a buffer of
// their own flagged HEADER ahead of the first key frame.
TEST(BoardStandIn, EncoderAnnouncesItsParameterSetsEitherWay) {
  // buffers false selects headers=in-band, where the parameter sets ride with key frames; true
  // selects headers=buffers, where they come once in a HEADER-flagged buffer.
  for (const bool buffers : {false, true}) {
    SCOPED_TRACE(buffers ? "buffers" : "in-band");
    Pipeline pipeline(std::string("videotestsrc num-buffers=40 ! "
                                  "video/x-raw,format=NV12,width=320,height=240,framerate=25/1 ! "
                                  "mcfwvenc framerate=15/1 headers=") +
                      (buffers ? "buffers" : "in-band") + " ! appsink name=out sync=false");
    ASSERT_TRUE(pipeline);
    ASSERT_NE(pipeline.SetState(GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    int headers = 0, key_frames = 0, frames = 0;
    for (const EncodedBuffer& buffer : PullEncoded(GST_APP_SINK(pipeline.Element("out")))) {
      const std::vector<int>& types = buffer.types;
      // Exactly one SPS and one PPS; a repeated set or a missing one both count as no sets.
      const bool sets = std::count(types.begin(), types.end(), 7) == 1 && std::count(types.begin(), types.end(), 8) == 1;
      const bool key = buffer.Holds(5);
      if (buffer.header) {
        ++headers;
        // A header buffer must hold only those two units, so types.size() == 2 rules out a picture
        // slice sharing it.
        EXPECT_TRUE(sets && types.size() == 2) << "a header buffer holds the two sets and no picture";
        EXPECT_EQ(frames, 0) << "the sets come before the first frame";
      } else {
        ++frames;
        if (key) ++key_frames;
        // In in-band mode every key frame, and no other frame, carries the sets; in buffers mode
        // no frame carries them, because the header buffer already has.
        EXPECT_EQ(sets, key && !buffers) << "frame " << frames;
        // The DELTA_UNIT flag must be set on exactly the frames that hold no IDR slice, since
        // downstream elements rely on it to find key frames.
        EXPECT_EQ(buffer.delta, !key) << "frame " << frames;
      }
    }
    // Forty frames in give forty frames out even though the encoder's framerate property is 15/1,
    // so that property does not drop or repeat frames.
    EXPECT_EQ(frames, 40);
    EXPECT_EQ(key_frames, 3);
    EXPECT_EQ(headers, buffers ? 1 : 0);
  }
}

// While the stand-ins' hold file of the encoder exists, its key frames leave
// as delta frames: what a recorder takes for a key frame does not come.
TEST(BoardStandIn, EncoderKeyFramesLeaveAsDeltaFramesWhileHeld) {
  // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array rather than a
  // string literal.
  char root[] = "/tmp/mcfwvenc-hold-XXXXXX";
  ASSERT_NE(mkdtemp(root), nullptr);
  const std::string hold_dir = std::string(root) + "/var/lib/standin/hold";
  // Creates the directory tree under the temporary root and an empty hold file named after the
  // encoder; ": >" truncates or creates the file without writing anything to it.
  ASSERT_EQ(std::system(("mkdir -p '" + hold_dir + "' && : > '" + hold_dir + "/mcfwvenc'").c_str()), 0);
  // The old VORN_ROOT is saved before being replaced so that it can be put back, or unset if it
  // was absent, once the pipeline is gone.
  const char* saved = std::getenv("VORN_ROOT");
  const std::string saved_root = saved != nullptr ? saved : "";
  setenv("VORN_ROOT", root, 1);
  {
    Pipeline pipeline(
        "videotestsrc num-buffers=40 ! video/x-raw,format=NV12,width=320,height=240,framerate=25/1 ! "
        "mcfwvenc framerate=15/1 ! appsink name=out sync=false");
    ASSERT_TRUE(pipeline);
    ASSERT_NE(pipeline.SetState(GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    const std::vector<EncodedBuffer> frames = PullEncoded(GST_APP_SINK(pipeline.Element("out")));
    const auto idr_frames = std::count_if(frames.begin(), frames.end(), [](const auto& f) { return f.Holds(5); });
    const auto flagged_key = std::count_if(frames.begin(), frames.end(), [](const auto& f) { return !f.delta; });
    EXPECT_EQ(frames.size(), 40u);
    // The IDR slices are still in the stream, three of them as without a hold, so the hold changes
    // only the flags and not the coded data.
    EXPECT_EQ(idr_frames, 3);
    // No buffer lacks DELTA_UNIT: a consumer that goes by flags sees no key frame at all.
    EXPECT_EQ(flagged_key, 0);
  }
  if (saved != nullptr) {
    setenv("VORN_ROOT", saved_root.c_str(), 1);
  } else {
    unsetenv("VORN_ROOT");
  }
  std::system(("rm -rf '" + std::string(root) + "'").c_str());
}

// Counters filled by CountBuffers on a streaming thread and read by the test only once the stream
// has ended.
struct Flow {
  int buffers = 0;
  int delta_units = 0;
  GstClockTime last_pts = GST_CLOCK_TIME_NONE;
};

// Pad probe that counts buffers and delta units and keeps the most recent PTS, so after EOS
// last_pts is that of the final buffer.
GstPadProbeReturn CountBuffers(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* flow = static_cast<Flow*>(data);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  ++flow->buffers;
  if (GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)) ++flow->delta_units;
  flow->last_pts = GST_BUFFER_PTS(buffer);
  return GST_PAD_PROBE_OK;
}

// The capture side of a video channel as the media daemon links it: 25 fps
// NV12 through the detector, the synchroniser at 12 fps, the recording
// encoder and buffer, and the recorder's caps filter; here decoded instead
// of recorded.
TEST(BoardStandIn, VideoChainEncodesAtTheSynchronisedRate) {
  struct Case {
    const char* format;
    const char* recorder_caps;
    const char* decode;
    bool all_key_frames;
  };
  const std::vector<Case> cases = {
      {"h264", "video/x-h264,framerate=12/1,height=576,width=720,stream-format=byte-stream", "h264parse ! avdec_h264",
       false},
      {"h264-intra", "video/x-h264,framerate=12/1,height=576,width=720,stream-format=byte-stream",
       "h264parse ! avdec_h264", true},
      {"mjpeg", "image/jpeg,framerate=12/1,height=576,width=720", "jpegdec", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    // The daemon's layout, with the synchroniser at 12/1 before the tee and the encoder, the
    // buffer stage and a recorder caps filter behind it, ending in a decoder so frames can be
    // counted at an appsink.
    Pipeline pipeline(std::string("videotestsrc num-buffers=50 pattern=ball ! "
                                  "video/x-raw,format=NV12,width=720,height=576,framerate=25/1 ! "
                                  // Without flush-on-eos: this source outruns the chain and ends at once.
                                  "queue max-size-buffers=0 max-size-time=0 max-size-bytes=0 name=vtq_ch_id_0 ! "
                                  "motion name=motion_ch_id_0 ! synchronization_ch_id_0.in_video_raw_0 "
                                  "synchronization name=synchronization_ch_id_0 framerate=12/1 "
                                  "synchronization_ch_id_0.out_video_raw_0 ! tee name=video_tee_ch_id_0 ! "
                                  "queue name=vrq_in_ch_id_0 ! mcfwvenc name=video_enc_ch_id_0 format=") +
                      c.format + " copy-on-output=true framerate=12/1 bitrate=1000000 channel_id=0 ! " +
                      "bufferization buffering_time=5 name=video_buf_ch_id_0 ! queue name=vrq_out_ch_id_0 ! " +
                      c.recorder_caps + " ! " + c.decode + " ! appsink name=out sync=false");
    ASSERT_TRUE(pipeline);
    Flow coded, synced;
    GstPad* encoded = gst_element_get_static_pad(pipeline.Element("video_enc_ch_id_0"), "src");
    // Probes are attached before PLAYING so no buffer passes uncounted; the pad reference is
    // dropped right after, while the probe stays on the pad the element owns.
    gst_pad_add_probe(encoded, GST_PAD_PROBE_TYPE_BUFFER, CountBuffers, &coded, nullptr);
    gst_object_unref(encoded);
    GstPad* synced_pad = gst_element_get_static_pad(pipeline.Element("synchronization_ch_id_0"), "out_video_raw_0");
    gst_pad_add_probe(synced_pad, GST_PAD_PROBE_TYPE_BUFFER, CountBuffers, &synced, nullptr);
    gst_object_unref(synced_pad);

    ASSERT_NE(pipeline.SetState(GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    auto* sink = GST_APP_SINK(pipeline.Element("out"));
    int frames = 0;
    gint n = 0, d = 0;
    while (GstSample* sample = gst_app_sink_try_pull_sample(sink, kEventMarginGst)) {
      ++frames;
      gst_structure_get_fraction(gst_caps_get_structure(gst_sample_get_caps(sample), 0), "framerate", &n, &d);
      gst_sample_unref(sample);
    }
    EXPECT_TRUE(gst_app_sink_is_eos(sink));
    // Fifty frames at 25 fps span 2 s, which at 12 fps gives 24 frames, at 0, 1/12 … 23/12 s.
    EXPECT_EQ(frames, 24) << "two seconds at 12 frames a second";
    EXPECT_EQ(n, 12);
    EXPECT_EQ(d, 1);
    EXPECT_EQ(synced.buffers, 24);
    EXPECT_EQ(coded.buffers, 24);
    // The encoder must keep the synchroniser's time stamps: the 24th frame sits at 23/12 s,
    // 1916666666 ns after integer scaling.
    EXPECT_EQ(coded.last_pts, gst_util_uint64_scale(23, GST_SECOND, 12)) << "time stamps kept by the encoder";
    // Intra-only H.264 and MJPEG must never set DELTA_UNIT, while plain H.264 must set it on some
    // frames.
    if (c.all_key_frames) {
      EXPECT_EQ(coded.delta_units, 0);
    } else {
      EXPECT_GT(coded.delta_units, 0);
    }
  }
}

// ---- synchronization -------------------------------------------------------

TEST(BoardStandIn, SynchronizationBringsVideoToItsFrameRate) {
  struct Case {
    int in_fps, out_fps, frames_in, frames_out;
  };
  // The 0 in the last case is set as the fraction 0/1, which makes the element pass frames at the
  // input rate unchanged.
  const std::vector<Case> cases = {
      {25, 12, 50, 24},  // frames dropped
      {25, 25, 50, 50},  // unchanged
      {12, 25, 24, 49},  // frames repeated
      {25, 0, 50, 50},   // 0/1 passes the input rate
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.in_fps) + " to " + std::to_string(c.out_fps));
    GstHarness* h = gst_harness_new_with_padnames("synchronization", "in_video_raw_0", "out_video_raw_0");
    GValue fps = G_VALUE_INIT;
    g_value_init(&fps, GST_TYPE_FRACTION);
    gst_value_set_fraction(&fps, c.out_fps, 1);
    g_object_set_property(G_OBJECT(h->element), "framerate", &fps);
    g_value_unset(&fps);
    gst_harness_set_src_caps_str(
        h, ("video/x-raw,format=NV12,width=64,height=48,framerate=" + std::to_string(c.in_fps) + "/1").c_str());
    // Integer division truncates the period, e.g. 83333333 ns at 12 fps, and input PTS are
    // multiples of it.
    const GstClockTime in_period = GST_SECOND / c.in_fps;
    for (int i = 0; i < c.frames_in; ++i) {
      GstBuffer* buffer = gst_buffer_new_allocate(nullptr, 64 * 48 * 3 / 2, nullptr);
      GST_BUFFER_PTS(buffer) = i * in_period;
      GST_BUFFER_DURATION(buffer) = in_period;
      ASSERT_EQ(gst_harness_push(h, buffer), GST_FLOW_OK);
    }
    // Output is counted before pulling, so extra or missing frames fail at once rather than as a
    // timeout inside gst_harness_pull.
    ASSERT_EQ(static_cast<int>(gst_harness_buffers_received(h)), c.frames_out);
    const int out_fps = c.out_fps > 0 ? c.out_fps : c.in_fps;
    for (int i = 0; i < c.frames_out; ++i) {
      GstBuffer* buffer = gst_harness_pull(h);
      // Output PTS must lie exactly on the output grid, i·GST_SECOND/out_fps, e.g. frame 1 at 12
      // fps is 83333333 ns, whatever the input times were.
      EXPECT_EQ(GST_BUFFER_PTS(buffer), gst_util_uint64_scale(i, GST_SECOND, out_fps)) << "frame " << i;
      gst_buffer_unref(buffer);
    }
    // h->sinkpad is the harness pad that receives the element's output, so these are the output
    // caps, and their framerate must be the output rate.
    GstCaps* caps = gst_pad_get_current_caps(h->sinkpad);
    gint n = 0, d = 0;
    gst_structure_get_fraction(gst_caps_get_structure(caps, 0), "framerate", &n, &d);
    gst_caps_unref(caps);
    EXPECT_EQ(n, out_fps);
    gst_harness_teardown(h);
  }
}

// The names of the events an output has seen, the sticky ones included.
std::vector<std::string> EventNames(GstHarness* h) {
  std::vector<std::string> names;
  while (GstEvent* event = gst_harness_try_pull_event(h)) {
    const GstStructure* s = gst_event_get_structure(event);
    // Custom downstream events are reported by their structure name such as "storage_clear", and
    // all others by their type name such as "eos" or "caps".
    names.push_back(GST_EVENT_TYPE(event) == GST_EVENT_CUSTOM_DOWNSTREAM && s ? gst_structure_get_name(s)
                                                                              : GST_EVENT_TYPE_NAME(event));
    gst_event_unref(event);
  }
  return names;
}

TEST(BoardStandIn, SynchronizationKeepsEveryEventInItsLane) {
  GstHarness* video = gst_harness_new_with_padnames("synchronization", "in_video_raw_0", "out_video_raw_0");
  // A second harness on the same element, using its audio pads, so the two lanes can be driven and
  // watched separately.
  GstHarness* audio = gst_harness_new_with_element(video->element, "in_audio_raw", "out_audio_raw");
  gst_harness_set_src_caps_str(video, "video/x-raw,format=NV12,width=64,height=48,framerate=25/1");
  gst_harness_set_src_caps_str(audio, "audio/x-raw,format=S16LE,layout=interleaved,rate=8000,channels=2");
  // Drains the stream-start, caps and segment events left by the caps setup, so the comparisons
  // below see only the events pushed later.
  EventNames(video);
  EventNames(audio);

  ASSERT_TRUE(gst_harness_push_event(
      audio, gst_event_new_custom(GST_EVENT_CUSTOM_DOWNSTREAM, gst_structure_new_empty("storage_clear"))));
  ASSERT_TRUE(gst_harness_push_event(video, gst_event_new_eos()));
  // EOS on video reaches only the video output, and the audio-side custom event only the audio
  // output.
  EXPECT_EQ(EventNames(video), std::vector<std::string>{"eos"});
  EXPECT_EQ(EventNames(audio), std::vector<std::string>{"storage_clear"});

  // Audio still flows after the video lane has ended.
  ASSERT_EQ(gst_harness_push(audio, gst_buffer_new_allocate(nullptr, 320, nullptr)), GST_FLOW_OK);
  EXPECT_EQ(gst_harness_buffers_received(audio), 1u);
  gst_harness_teardown(audio);
  gst_harness_teardown(video);
}

TEST(BoardStandIn, SynchronizationGrantsEachInputOnce) {
  InitGstreamer();
  GstElement* sync = gst_element_factory_make("synchronization", nullptr);
  GstPad* video = gst_element_request_pad_simple(sync, "in_video_raw_%u");
  ASSERT_NE(video, nullptr);
  EXPECT_STREQ(GST_PAD_NAME(video), "in_video_raw_0");
  // The video input exists only as index 0: once it is taken, asking by template or by the name
  // in_video_raw_1 returns null.
  EXPECT_EQ(gst_element_request_pad_simple(sync, "in_video_raw_%u"), nullptr);
  EXPECT_EQ(gst_element_request_pad_simple(sync, "in_video_raw_1"), nullptr);
  GstPad* audio = gst_element_request_pad_simple(sync, "in_audio_raw");
  ASSERT_NE(audio, nullptr);
  GstPadTemplate* audio_template = gst_element_get_pad_template(sync, "in_audio_raw");
  // The single audio input cannot be granted a second time either.
  EXPECT_EQ(gst_element_request_pad(sync, audio_template, nullptr, nullptr), nullptr);
  // Releasing the pad frees the name in_video_raw_0; the test then drops its own reference to the
  // released pad.
  gst_element_release_request_pad(sync, video);
  gst_object_unref(video);
  GstPad* again = gst_element_request_pad_simple(sync, "in_video_raw_0");
  EXPECT_NE(again, nullptr) << "a released input can be requested again";
  gst_object_unref(again);
  gst_object_unref(audio);
  gst_object_unref(sync);
}

// ---- bufferization ---------------------------------------------------------

GstPadProbeReturn RecordFlow(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* flow = static_cast<std::vector<std::string>*>(data);
  // Records a buffer as "buffer" and an event under the same naming rule as EventNames, in the
  // order they leave the pad.
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
    flow->push_back("buffer");
  } else if (GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info)) {
    const GstStructure* s = gst_event_get_structure(event);
    flow->push_back(GST_EVENT_TYPE(event) == GST_EVENT_CUSTOM_DOWNSTREAM && s ? gst_structure_get_name(s)
                                                                              : GST_EVENT_TYPE_NAME(event));
  }
  return GST_PAD_PROBE_OK;
}

TEST(BoardStandIn, BufferizationPassesStickyEventsAtOnceAndCustomEventsInOrder) {
  GstHarness* h = gst_harness_new_parse("bufferization buffering_time=5 name=video_buf_ch_id_0");
  std::vector<std::string> flow;
  GstPad* src = gst_element_get_static_pad(h->element, "src");
  // The probe sees both buffers and downstream events on the source pad, so their relative order
  // is captured in one list.
  gst_pad_add_probe(src, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                    RecordFlow, &flow, nullptr);
  gst_object_unref(src);
  gst_harness_set_src_caps_str(h, "video/x-h264,stream-format=byte-stream,alignment=au");
  // Sticky events must pass right away even though buffering_time holds data back, so a downstream
  // element can configure itself before any data arrives.
  EXPECT_EQ(flow, (std::vector<std::string>{"stream-start", "caps", "segment"})) << "before any data";

  gst_harness_push(h, gst_buffer_new_allocate(nullptr, 16, nullptr));
  gst_harness_push_event(
      h, gst_event_new_custom(GST_EVENT_CUSTOM_DOWNSTREAM,
                              gst_structure_new("storage_change", "slot_id", G_TYPE_INT, 2, "slot_mount_path",
                                                G_TYPE_STRING, "/media/hdd", nullptr)));
  gst_harness_push(h, gst_buffer_new_allocate(nullptr, 16, nullptr));
  gst_harness_push_event(
      h, gst_event_new_custom(GST_EVENT_CUSTOM_DOWNSTREAM,
                              gst_structure_new("record_state_enable", "state_enable", G_TYPE_INT, 0, nullptr)));
  // Custom events must stay between the buffers they were pushed between and not overtake buffered
  // data.
  EXPECT_EQ(flow, (std::vector<std::string>{"stream-start", "caps", "segment", "buffer", "storage_change", "buffer",
                                            "record_state_enable"}));
  gst_harness_teardown(h);
}

// ---- motion ----------------------------------------------------------------

constexpr int kWidth = 720;
constexpr int kHeight = 576;

// An NV12 frame: grey picture with a white 64x64 square at (x, y).
GstBuffer* FrameWithSquare(int x, int y, int index) {
  // NV12 is a full-size luma plane plus a half-size interleaved chroma plane: 720·576·3/2 = 622080
  // bytes.
  const gsize size = kWidth * kHeight * 3 / 2;
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, size, nullptr);
  GstMapInfo map;
  gst_buffer_map(buffer, &map, GST_MAP_WRITE);
  std::fill(map.data, map.data + kWidth * kHeight, 64);
  // Luma 64 makes a dark grey picture, and chroma 128 is neutral, so the picture has no colour.
  std::fill(map.data + kWidth * kHeight, map.data + size, 128);
  // Only luma rows are written, with 235 making the square white against neutral chroma; the
  // caller must keep x + 64 ≤ kWidth and y + 64 ≤ kHeight.
  for (int row = y; row < y + 64; ++row) std::fill(map.data + row * kWidth + x, map.data + row * kWidth + x + 64, 235);
  gst_buffer_unmap(buffer, &map);
  // Multiplication comes before division so that time stamps do not drift, e.g. index 1 is 40 ms
  // and index 64 is 2.56 s.
  GST_BUFFER_PTS(buffer) = index * GST_SECOND / 25;
  GST_BUFFER_DURATION(buffer) = GST_SECOND / 25;
  return buffer;
}

// VORN_DETECTOR_TIME_SCALE=0.01 (set for this test program) turns the
// 60 s duration into 0.6 s, 15 frames.
TEST(BoardStandIn, MotionFiresOnMovementInsideItsZone) {
  struct Case {
    const char* what;
    int enable;
    int zone_x, zone_y, zone_width, zone_height;
    double threshold;
    std::vector<std::string> expected;
  };
  // The square moves within x 40..300, y 100..164 for 1 s, then stands for 1.6 s.
  const std::vector<Case> cases = {
      {"zone around the movement", 1, 32, 32, 360, 288, 0.5, {"motion_start", "motion_stop"}},
      {"zone away from it", 1, 400, 300, 300, 250, 0.5, {}},
      {"threshold above the level", 1, 32, 32, 360, 288, 50.0, {}},
      {"detection off", 0, 32, 32, 360, 288, 0.5, {}},
      {"zone of the whole picture", 1, 0, 0, 0, 0, 0.1, {"motion_start", "motion_stop"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pipeline pipeline(
        "appsrc name=src format=time caps=video/x-raw,format=NV12,width=720,height=576,framerate=25/1 ! "
        "motion name=motion_ch_id_2 ! fakesink sync=false");
    ASSERT_TRUE(pipeline);
    ASSERT_NE(pipeline.SetState(GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    GstElement* motion = pipeline.Element("motion_ch_id_2");
    // The enable event carries the zone, its range, the duration in seconds and the threshold, and
    // is sent once the pipeline is PLAYING and before the first frame.
    ASSERT_TRUE(SendCustomEvent(
        motion, gst_structure_new("motion_state_enable", "state_enable", G_TYPE_INT, c.enable, "zone_x", G_TYPE_INT,
                                  c.zone_x, "zone_y", G_TYPE_INT, c.zone_y, "zone_height", G_TYPE_INT, c.zone_height,
                                  "zone_width", G_TYPE_INT, c.zone_width, "zone_range", G_TYPE_INT, 50, "duration",
                                  G_TYPE_INT, 60, "threshold", G_TYPE_DOUBLE, c.threshold, nullptr)));
    auto* src = GST_APP_SRC(pipeline.Element("src"));
    int index = 0;
    // gst_app_src_push_buffer takes ownership of each frame; for 25 frames the square steps 10
    // pixels right, then stays at x 280 for 40 more.
    for (; index < 25; ++index) gst_app_src_push_buffer(src, FrameWithSquare(40 + 10 * index, 100, index));
    for (int still = 0; still < 40; ++still, ++index) gst_app_src_push_buffer(src, FrameWithSquare(280, 100, index));
    gst_app_src_end_of_stream(src);

    const auto notes = pipeline.CollectUntilEos(kEventMargin);
    ASSERT_FALSE(notes.empty());
    EXPECT_EQ(notes.back().type, GST_MESSAGE_EOS);
    // ElementMessageNames gives the element messages in order, so a start with no stop, or
    // duplicate messages, fails.
    EXPECT_EQ(ElementMessageNames(notes), c.expected);
    for (const BusNote& note : notes) {
      if (note.type != GST_MESSAGE_ELEMENT) continue;
      EXPECT_EQ(note.source, "motion_ch_id_2");
      // Element messages may carry only integer and string fields, so the serialised text must not
      // contain a double.
      EXPECT_EQ(note.text.find("(gdouble)"), std::string::npos) << "only integer and string fields: " << note.text;
    }
    void* level = nullptr;
    void* level_pts = nullptr;
    // These properties return pointers into the element's own values, which are read here after
    // EOS, when the element has stopped updating them.
    g_object_get(motion, "pmotion_level", &level, "pmotion_level_pts", &level_pts, nullptr);
    ASSERT_NE(level, nullptr);
    EXPECT_EQ(*static_cast<double*>(level), 0.0) << "the last frames stand still";
    // After the loops index is 65, so the last frame's PTS is 64·GST_SECOND/25 = 2.56 s.
    EXPECT_EQ(*static_cast<guint64*>(level_pts), (index - 1) * GST_SECOND / 25);
  }
}

// ---- acousto and the audio capture -----------------------------------------

class ControlFile {
 public:
  // The path includes the process id so that test programs running at once do not share a control
  // file.
  ControlFile() : path_(std::string(g_get_tmp_dir()) + "/boardstandin-" + std::to_string(getpid()) + ".sound") {}
  ~ControlFile() { std::remove(path_.c_str()); }
  void Write(const std::string& text) const {
    const std::string temporary = path_ + ".new";
    // Writing to a side file and then renaming it means a reader sees either the old text or the
    // new text, never a half-written one; the temporary stream is flushed and closed at the end of
    // the statement, before the rename.
    std::ofstream(temporary) << text;
    std::rename(temporary.c_str(), path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(BoardStandIn, SoundDetectorFiresOnAToneAboveItsThreshold) {
  struct Case {
    const char* sound;
    double threshold;
    double expected_db;  // RMS of the sound
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"tone 1000 -10", -30.0, -13.0, {"acousto_start", "acousto_stop"}},
      {"tone 1000 -40", -30.0, -43.0, {}},
      {"silence", -90.0, -96.0, {}},
  };
  ControlFile control;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sound);
    control.Write(c.sound);
    Pipeline pipeline(
        "alsasrc buffer-time=15000000 provide-clock=false do-timestamp=true device=hw:1 "
        "name=asrc_ch_id_1 control-file=" +
        control.path() +
        " ! queue flush-on-eos=true max-size-buffers=0 max-size-time=0 max-size-bytes=0 "
        "name=atq_ch_id_1 ! audio/x-raw,rate=16000,channels=2,formal=S16LE ! "
        "acousto acousto_enable=true name=acousto_ch_id_1 ! fakesink");
    ASSERT_TRUE(pipeline);
    ASSERT_NE(pipeline.SetState(GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    GstElement* acousto = pipeline.Element("acousto_ch_id_1");
    ASSERT_TRUE(
        SendCustomEvent(acousto, gst_structure_new("acousto_state_enable", "state_enable", G_TYPE_INT, 1, "duration",
                                                   G_TYPE_INT, 60, "threshold", G_TYPE_DOUBLE, c.threshold, nullptr)));
    void* level_db = nullptr;
    void* level_raw = nullptr;
    void* level_pts = nullptr;
    g_object_get(acousto, "paudio_level_db", &level_db, "paudio_level_raw", &level_raw, "paudio_level_pts", &level_pts,
                 nullptr);
    // A third of a second of sound, however busy the machine.
    std::vector<BusNote> notes;
    // Polls the bus in 20 ms slices, keeping every note, until the element reports a level time
    // stamp of at least 300 ms, so the check does not depend on machine speed.
    EXPECT_TRUE(WaitUntil([&] {
      const auto some = pipeline.Collect(20ms, [](const BusNote&) { return false; });
      notes.insert(notes.end(), some.begin(), some.end());
      return *static_cast<guint64*>(level_pts) >= 300 * GST_MSECOND;
    }));
    EXPECT_NEAR(*static_cast<double*>(level_db), c.expected_db, 0.5);
    // The raw level is linear full scale times 10^(dB/20): for −13 dB that is 32768 × 0.2239 ≈
    // 7336, within 40.
    EXPECT_NEAR(*static_cast<gint32*>(level_raw), 32768.0 * std::pow(10.0, c.expected_db / 20.0), 40.0);

    // Quiet from now on: a running detector stops after its 0.6 s.
    control.Write("silence");
    // With no detection expected the test only waits 300 ms to catch unwanted messages; otherwise
    // it waits until acousto_stop arrives or kEventMargin runs out.
    const auto later = pipeline.Collect(c.expected.empty() ? 300ms : kEventMargin, [](const BusNote& note) {
      return note.type == GST_MESSAGE_ELEMENT && note.name == "acousto_stop";
    });
    notes.insert(notes.end(), later.begin(), later.end());
    // Notes from both phases are compared together, so the start must come during the tone and the
    // stop after the silence.
    EXPECT_EQ(ElementMessageNames(notes), c.expected);
    for (const BusNote& note : notes) {
      EXPECT_NE(note.type, GST_MESSAGE_ERROR) << note.text;
      if (note.type == GST_MESSAGE_ELEMENT) {
        EXPECT_EQ(note.source, "acousto_ch_id_1");
      }
    }
  }
}

TEST(BoardStandIn, AudioCaptureFollowsTheNegotiatedFormat) {
  Pipeline pipeline(
      "alsasrc device=hw:0 latency-time=20000 ! audio/x-raw,rate=22050,channels=2,formal=S16LE ! "
      "appsink name=out sync=false");
  ASSERT_TRUE(pipeline);
  ASSERT_NE(pipeline.SetState(GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  auto* sink = GST_APP_SINK(pipeline.Element("out"));
  GstClockTime previous_end = GST_CLOCK_TIME_NONE;
  for (int i = 0; i < 5; ++i) {
    GstSample* sample = gst_app_sink_try_pull_sample(sink, kEventMarginGst);
    ASSERT_NE(sample, nullptr);
    const GstStructure* s = gst_caps_get_structure(gst_sample_get_caps(sample), 0);
    gint rate = 0, channels = 0;
    gst_structure_get_int(s, "rate", &rate);
    gst_structure_get_int(s, "channels", &channels);
    EXPECT_EQ(rate, 22050);
    EXPECT_EQ(channels, 2);
    EXPECT_STREQ(gst_structure_get_string(s, "format"), "S16LE");
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    // At 22050 Hz, 20 ms is 441 frames; with two channels of two bytes each, that is 1764 bytes.
    EXPECT_EQ(gst_buffer_get_size(buffer), 441u * 2 * 2) << "20 ms of stereo";
    if (GST_CLOCK_TIME_IS_VALID(previous_end)) {
      // Each buffer must begin where the previous one ended, so capture neither drops nor overlaps
      // samples.
      EXPECT_EQ(GST_BUFFER_PTS(buffer), previous_end) << "no gaps";
    }
    previous_end = GST_BUFFER_PTS(buffer) + GST_BUFFER_DURATION(buffer);
    gst_sample_unref(sample);
  }
}

}  // namespace
}  // namespace vorn::board::test

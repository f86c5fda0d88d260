// A live stream started, stopped and started again on a channel the way the
// media daemon's streamer does it: elements made from its descriptions,
// linked pad by pad, the shared stream encoder opened and closed with drop
// probes, each branch drained with an end-of-stream caught at the sink.

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "test_support.h"

namespace vorn::board::test {
namespace {

using namespace std::chrono_literals;

// Discards whatever reaches the probe; used as the blocking probe on the tee pads in Stop and as
// the idle-and-block probe on the encoder's pads in Close.
GstPadProbeReturn Drop(GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_DROP; }

// Fulfils the promise at the first event of the given type; drops an EOS.
struct EventWait {
  GstEventType type;
  std::promise<void> seen;
  std::atomic<bool> done{false};
};

GstPadProbeReturn WatchEvent(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* wait = static_cast<EventWait*>(data);
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (event == nullptr || GST_EVENT_TYPE(event) != wait->type) return GST_PAD_PROBE_OK;
  if (!wait->done.exchange(true)) wait->seen.set_value();
  return wait->type == GST_EVENT_EOS ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

// The probe is added before trigger runs, so an event that trigger sends at once is not missed. It
// is removed before returning because wait lives on this stack, and the callback must not reach it
// afterwards, whether the event came or the margin ran out.
bool WaitFor(GstPad* pad, GstEventType type, const std::function<void()>& trigger) {
  EventWait wait{type, {}, {}};
  auto seen = wait.seen.get_future();
  const gulong id = gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, WatchEvent, &wait, nullptr);
  trigger();
  const bool ok = seen.wait_for(kEventMargin) == std::future_status::ready;
  gst_pad_remove_probe(pad, id);
  return ok;
}

// The counter belongs to StreamBranch; it is incremented on the streaming thread and read on the
// test thread, so it is atomic.
GstPadProbeReturn CountBuffer(GstPad*, GstPadProbeInfo*, gpointer data) {
  ++*static_cast<std::atomic<int>*>(data);
  return GST_PAD_PROBE_OK;
}

// Returns a borrowed pad, valid while the element lives, or null if it has no pad of that name.
GstPad* Pad(GstElement* element, const char* name) {
  GstPad* pad = gst_element_get_static_pad(element, name);
  if (pad != nullptr) gst_object_unref(pad);  // the element keeps it
  return pad;
}

// One run of the live branch of channel 0, built as the streamer builds it.
class StreamBranch {
 public:
  // Both elements are borrowed. probes must be set before Start, as OpenEncoder reads it.
  StreamBranch(GstElement* pipeline, GstElement* encoder) : pipeline_(pipeline), encoder_(encoder) {}

  // Each branch is built from the sink upward and set PLAYING before its tee pad is linked, so
  // data only ever reaches playing elements. The STREAM_START at the output queue shows that data
  // crossed the whole branch. A failed ASSERT returns only from Start; the test checks for it.
  void Start() {
    sink_ = Make("rtspsink  name=streamer_ch_id_0 port=0 address=127.0.0.1");
    sync_ = Make("synchronization name=stream_synchronization_ch_id_0");
    ASSERT_NE(gst_element_set_state(sink_, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    ASSERT_NE(gst_element_set_state(sync_, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);

    // Audio branch.
    const std::string queue = "queue flush-on-eos=true max-size-buffers=0 max-size-time=0 max-size-bytes=0 name=";
    const std::string out_queue =
        "queue flush-on-eos=true max-size-buffers=0 max-size-time=2000000000 max-size-bytes=2097152 leaky=2 name=";
    asq_in_ = Make(queue + "asq_in_ch_id_0");
    asq_out_ = Make(out_queue + "asq_out_ch_id_0");
    aac_ = Make("voaacenc perfect-timestamp=true name=audio_stream_enc_ch_id_0");
    // The link below goes by pad name, so the returned reference is dropped; the element keeps the
    // pad.
    GstPad* sync_audio = gst_element_request_pad_simple(sync_, "in_audio_raw");
    ASSERT_NE(sync_audio, nullptr);
    gst_object_unref(sync_audio);
    ASSERT_TRUE(gst_element_link_pads(asq_in_, "src", sync_, "in_audio_raw"));
    ASSERT_TRUE(gst_element_link_pads(sync_, "out_audio_raw", aac_, "sink"));
    ASSERT_TRUE(gst_element_link(aac_, asq_out_));
    sink_audio_ = gst_element_request_pad_simple(sink_, "aac_0");
    ASSERT_NE(sink_audio_, nullptr);
    ASSERT_TRUE(gst_element_link_pads(asq_out_, "src", sink_, "aac_0"));
    for (GstElement* e : {asq_out_, aac_, asq_in_})
      ASSERT_NE(gst_element_set_state(e, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    // gst_bin_get_by_name gives a reference, dropped once the tee pad is requested.
    GstElement* audio_tee = gst_bin_get_by_name(GST_BIN(pipeline_), "audio_tee_ch_id_0");
    ASSERT_TRUE(WaitFor(Pad(asq_out_, "src"), GST_EVENT_STREAM_START, [&] {
      audio_tee_pad_ = gst_element_request_pad_simple(audio_tee, "src_%u");
      gst_pad_link(audio_tee_pad_, Pad(asq_in_, "sink"));
    })) << "audio stream start";
    gst_object_unref(audio_tee);

    // Video branch through the shared stream encoder.
    vsq_in_ = Make(queue + "vsq_in_ch_id_0");
    vsq_out_ = Make(out_queue + "vsq_out_ch_id_0");
    parse_ = Make("h264parse");
    // The shared encoder is paused while this stream's frame rate and bit rate are set, and goes
    // back to PLAYING with the video branch below; the synchronizer gets the same 10/1.
    ASSERT_NE(gst_element_set_state(encoder_, GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
    gst_util_set_object_arg(G_OBJECT(encoder_), "framerate", "10/1");
    g_object_set(encoder_, "bitrate", 400000, nullptr);
    gst_util_set_object_arg(G_OBJECT(sync_), "framerate", "10/1");
    // Requested by template, then linked by the name in_video_raw_0, which the first request on a
    // new element is expected to get.
    GstPad* sync_video = gst_element_request_pad_simple(sync_, "in_video_raw_%u");
    ASSERT_NE(sync_video, nullptr);
    gst_object_unref(sync_video);
    ASSERT_TRUE(gst_element_link_pads(vsq_in_, "src", sync_, "in_video_raw_0"));
    ASSERT_TRUE(gst_element_link_pads(sync_, "out_video_raw_0", encoder_, "sink"));
    ASSERT_TRUE(gst_element_link_many(encoder_, parse_, vsq_out_, nullptr));
    sink_video_ = gst_element_request_pad_simple(sink_, "h264_%u");
    ASSERT_NE(sink_video_, nullptr);
    ASSERT_STREQ(GST_PAD_NAME(sink_video_), "h264_0");
    ASSERT_TRUE(gst_element_link_pads(vsq_out_, "src", sink_, "h264_0"));
    for (GstElement* e : {vsq_out_, parse_, encoder_, vsq_in_})
      ASSERT_NE(gst_element_set_state(e, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    // The drop probes go only once everything downstream plays, and before the tee feeds the
    // branch.
    OpenEncoder();
    GstElement* video_tee = gst_bin_get_by_name(GST_BIN(pipeline_), "video_tee_ch_id_0");
    ASSERT_TRUE(WaitFor(Pad(vsq_out_, "src"), GST_EVENT_STREAM_START, [&] {
      video_tee_pad_ = gst_element_request_pad_simple(video_tee, "src_%u");
      gst_pad_link(video_tee_pad_, Pad(vsq_in_, "sink"));
    })) << "video stream start";
    gst_object_unref(video_tee);
    // Added after the stream start, so the counts only cover buffers that reached the sink's pads.
    gst_pad_add_probe(sink_video_, GST_PAD_PROBE_TYPE_BUFFER, CountBuffer, &video_buffers_, nullptr);
    gst_pad_add_probe(sink_audio_, GST_PAD_PROBE_TYPE_BUFFER, CountBuffer, &audio_buffers_, nullptr);
  }

  // Blocking the tee pads stops new data; an EOS sent at each input queue and caught at the sink's
  // pad shows that the branch drained. The encoder is then closed again so the next run finds it
  // blocked, and everything else is taken out.
  void Stop() {
    gst_pad_add_probe(video_tee_pad_, GST_PAD_PROBE_TYPE_BLOCKING, Drop, nullptr, nullptr);
    gst_pad_add_probe(audio_tee_pad_, GST_PAD_PROBE_TYPE_BLOCKING, Drop, nullptr, nullptr);
    EXPECT_TRUE(WaitFor(sink_audio_, GST_EVENT_EOS, [&] {
      gst_pad_send_event(Pad(asq_in_, "sink"), gst_event_new_eos());
    })) << "audio drained";
    EXPECT_TRUE(WaitFor(sink_video_, GST_EVENT_EOS, [&] {
      gst_pad_send_event(Pad(vsq_in_, "sink"), gst_event_new_eos());
    })) << "video drained";
    CloseEncoder();
    for (GstPad* pad : {video_tee_pad_, audio_tee_pad_}) {
      // Releases the tee's request pad and drops the reference that the request gave.
      gst_element_release_request_pad(GST_PAD_PARENT(pad), pad);
      gst_object_unref(pad);
    }
    // The encoder stays in the pipeline for the next run, so only its links are broken; removing
    // the others from the bin unlinks them and drops the bin's reference.
    gst_element_unlink(sync_, encoder_);
    gst_element_unlink(encoder_, parse_);
    for (GstElement* e : {sync_, vsq_out_, vsq_in_, asq_out_, asq_in_, parse_, aac_, sink_}) {
      gst_element_set_state(e, GST_STATE_NULL);
      gst_bin_remove(GST_BIN(pipeline_), e);
    }
  }

  int video_buffers() const { return video_buffers_; }
  int audio_buffers() const { return audio_buffers_; }

  // The shared encoder passes data only while a stream uses it.
  static void Close(GstElement* encoder, std::vector<gulong>* probes) {
    for (const char* name : {"sink", "src"}) {
      probes->push_back(gst_pad_add_probe(
          Pad(encoder, name), static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_IDLE | GST_PAD_PROBE_TYPE_BLOCK), Drop,
          nullptr, nullptr));
    }
  }
  // Owned by the test and shared by every run, so each branch finds the probes left by the last
  // one.
  std::vector<gulong>* probes = nullptr;

 private:
  // The bin takes the new element's floating reference and owns it from here on.
  GstElement* Make(const std::string& description) {
    GError* error = nullptr;
    GstElement* element = gst_parse_launch(description.c_str(), &error);
    EXPECT_EQ(error, nullptr) << description;
    g_clear_error(&error);
    gst_bin_add(GST_BIN(pipeline_), element);
    return element;
  }
  // Expects exactly the two ids that Close pushed.
  void OpenEncoder() {
    gst_pad_remove_probe(Pad(encoder_, "sink"), (*probes)[0]);
    gst_pad_remove_probe(Pad(encoder_, "src"), (*probes)[1]);
    probes->clear();
  }
  void CloseEncoder() { Close(encoder_, probes); }

  GstElement* pipeline_;
  GstElement* encoder_;
  GstElement *sink_ = nullptr, *sync_ = nullptr, *asq_in_ = nullptr, *asq_out_ = nullptr, *aac_ = nullptr;
  GstElement *vsq_in_ = nullptr, *vsq_out_ = nullptr, *parse_ = nullptr;
  GstPad *sink_audio_ = nullptr, *sink_video_ = nullptr, *audio_tee_pad_ = nullptr, *video_tee_pad_ = nullptr;
  std::atomic<int> video_buffers_{0};
  std::atomic<int> audio_buffers_{0};
};

// Two runs show that a stream can open the shared encoder again after the last one closed it.
// Closing it before the pipeline plays keeps it from passing data until a stream opens it.
TEST(StreamerFlow, StreamStopsAndStartsAgainOnTheSharedEncoder) {
  // The channel's capture side up to its tees (whose first outputs feed the
  // recorder, here a fake sink), and the shared stream encoder.
  Pipeline pipeline(
      "videotestsrc is-live=true pattern=ball ! video/x-raw,format=NV12,width=720,height=576,framerate=25/1 ! "
      "tee name=video_tee_ch_id_0 ! queue ! fakesink "
      "alsasrc device=hw:0 do-timestamp=true provide-clock=false name=asrc_ch_id_0 ! "
      "audio/x-raw,rate=16000,channels=2,formal=S16LE ! tee name=audio_tee_ch_id_0 ! queue ! fakesink "
      "mcfwvenc name=video_enc_ch_id_1 format=h264 copy-on-output=true framerate=25/1 bitrate=500000 channel_id=1");
  ASSERT_TRUE(pipeline);
  GstElement* encoder = pipeline.Element("video_enc_ch_id_1");
  std::vector<gulong> probes;
  StreamBranch::Close(encoder, &probes);
  ASSERT_NE(pipeline.SetState(GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);

  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE("stream " + std::to_string(run + 1));
    StreamBranch branch(pipeline.get(), encoder);
    branch.probes = &probes;
    branch.Start();
    // A fatal failure in Start returns only from Start, so the test has to stop here itself.
    if (HasFatalFailure()) return;
    // Waits until both media have reached the sink; the EXPECTs below report a shortfall.
    WaitUntil([&] { return branch.video_buffers() >= 5 && branch.audio_buffers() >= 5; });
    EXPECT_GE(branch.video_buffers(), 5);
    EXPECT_GE(branch.audio_buffers(), 5);
    branch.Stop();
  }
  // The predicate never matches, so this collects every bus message for 100 ms; an error from
  // either run fails the test.
  const auto notes = pipeline.Collect(100ms, [](const BusNote&) { return false; });
  for (const BusNote& note : notes) EXPECT_NE(note.type, GST_MESSAGE_ERROR) << note.source << ": " << note.text;
}

}  // namespace
}  // namespace vorn::board::test

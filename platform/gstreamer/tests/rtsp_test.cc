// The live RTSP sink with real clients: ffprobe and rtspsrc on loopback.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "media_clock.h"
#include "test_support.h"

namespace vorn::board::test {
namespace {

using namespace std::chrono_literals;

// A live channel as the streamer links it: H.264 from the stream encoder
// through h264parse, which puts the parameter sets in front of every key
// frame, AAC from voaacenc, into the sink of channel 3. The encoder gives its
// parameter sets in-band or in header buffers, as the board's may.
std::string ChannelStream(const std::string& headers = "in-band") {
  return "videotestsrc is-live=true pattern=ball ! video/x-raw,format=NV12,width=720,height=576,framerate=25/1 ! "
         "queue ! mcfwvenc name=video_enc_ch_id_5 format=h264 copy-on-output=true framerate=12/1 bitrate=500000 "
         "channel_id=5 headers=" + headers + " ! h264parse config-interval=-1 ! queue flush-on-eos=true "
         "max-size-buffers=0 max-size-time=2000000000 max-size-bytes=2097152 leaky=2 name=vsq_out_ch_id_3 ! "
         "streamer_ch_id_3.h264_3 "
         "alsasrc device=hw:0 do-timestamp=true provide-clock=false name=asrc_ch_id_3 ! "
         "audio/x-raw,rate=16000,channels=2,formal=S16LE ! queue ! voaacenc perfect-timestamp=true "
         "name=audio_stream_enc_ch_id_3 ! queue flush-on-eos=true max-size-buffers=0 max-size-time=2000000000 "
         "max-size-bytes=2097152 leaky=2 name=asq_out_ch_id_3 ! streamer_ch_id_3.aac_3 "
         "rtspsink  name=streamer_ch_id_3 port=0 address=127.0.0.1";
}

std::string StreamUrl(Pipeline& pipeline) {
  gint port = 0;
  gchar* mount = nullptr;
  g_object_get(pipeline.Element("streamer_ch_id_3"), "bound-port", &port, "mount-path", &mount, nullptr);
  std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + (mount ? mount : "");
  g_free(mount);
  return url;
}

bool IsSession(const BusNote& note, const char* name) {
  return note.type == GST_MESSAGE_ELEMENT && note.name == name && note.source == "streamer_ch_id_3";
}

std::string SessionOf(const BusNote& note) {
  const std::string key = "session=(string)";
  const size_t start = note.text.find(key);
  if (start == std::string::npos) return "";
  const size_t end = note.text.find_first_of(",;", start);
  return note.text.substr(start + key.size(), end - start - key.size());
}

std::string ClientDescription(const std::string& url) {
  return "rtspsrc location=" + url +
         " protocols=tcp latency=100 name=src "
         "src. ! application/x-rtp,media=video ! rtph264depay ! avdec_h264 ! fakesink name=video "
         "src. ! application/x-rtp,media=audio ! rtpmp4gdepay ! avdec_aac ! fakesink name=audio";
}

// Plays the stream with rtspsrc until both media decode, checks that its
// session was reported, and tears it down; gives the session.
std::string PlayClient(Pipeline& pipeline, const std::string& url) {
  Pipeline client(ClientDescription(url));
  EXPECT_TRUE(client);
  EXPECT_NE(client.SetState(GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  GstState state = GST_STATE_VOID_PENDING;
  // Both waits end as soon as the client plays; the bounds leave room for a
  // loaded machine, where the client's preroll once took more than 10 s.
  EXPECT_EQ(gst_element_get_state(client.get(), &state, nullptr, 60 * GST_SECOND), GST_STATE_CHANGE_SUCCESS);
  EXPECT_EQ(state, GST_STATE_PLAYING) << "prerolled on decoded video and audio";
  const auto notes =
      pipeline.Collect(kEventMargin, [](const BusNote& note) { return IsSession(note, "start_session"); });
  if (notes.empty() || !IsSession(notes.back(), "start_session")) {
    ADD_FAILURE() << "no start_session";
    return "";
  }
  return SessionOf(notes.back());  // the client's TEARDOWN follows when it goes
}

TEST(RtspSink, ServesTheChannelToClientsAndReportsTheirSessions) {
  Pipeline pipeline(ChannelStream());
  ASSERT_TRUE(pipeline);
  ASSERT_NE(pipeline.SetState(GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  const std::string url = StreamUrl(pipeline);
  ASSERT_NE(url.find("/channel_3"), std::string::npos) << url;

  // ffprobe: one H.264 and one AAC stream with the channel's format.
  const std::string probe = RunCommand(
      "timeout 20 ffprobe -v error -rtsp_transport tcp -show_entries "
      "stream=codec_name,width,height,sample_rate,channels -of compact '" +
      url + "' 2>&1");
  EXPECT_NE(probe.find("codec_name=h264|width=720|height=576"), std::string::npos) << probe;
  EXPECT_NE(probe.find("codec_name=aac|sample_rate=16000|channels=2"), std::string::npos) << probe;

  auto notes = pipeline.Collect(kEventMargin, [](const BusNote& note) { return IsSession(note, "stop_session"); });
  ASSERT_GE(notes.size(), 2u);
  const BusNote& start = notes[notes.size() - 2];
  const BusNote& stop = notes.back();
  ASSERT_TRUE(IsSession(start, "start_session")) << start.text;
  ASSERT_TRUE(IsSession(stop, "stop_session")) << stop.text;
  EXPECT_FALSE(SessionOf(start).empty());
  EXPECT_EQ(SessionOf(start).find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"),
            std::string::npos)
      << "a plain string in the message text";
  EXPECT_EQ(SessionOf(start), SessionOf(stop));
  EXPECT_NE(start.text.find("video_timestamp=(gint64)"), std::string::npos) << start.text;
  EXPECT_NE(start.text.find("audio_timestamp=(gint64)"), std::string::npos) << start.text;

  // rtspsrc: both media decode; its session is reported while it plays,
  // and ends with its TEARDOWN.
  std::string session = PlayClient(pipeline, url);
  notes = pipeline.Collect(kEventMargin, [](const BusNote& note) { return IsSession(note, "stop_session"); });
  ASSERT_FALSE(notes.empty());
  EXPECT_TRUE(IsSession(notes.back(), "stop_session"));
  EXPECT_EQ(SessionOf(notes.back()), session);
  for (const BusNote& note : notes) EXPECT_NE(note.type, GST_MESSAGE_ERROR) << note.text;
}

TEST(RtspSink, StoppingTheSinkEndsTheSessionsOfItsClients) {
  Pipeline pipeline(ChannelStream());
  ASSERT_TRUE(pipeline);
  ASSERT_NE(pipeline.SetState(GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  const std::string url = StreamUrl(pipeline);
  Pipeline client(ClientDescription(url));
  ASSERT_NE(client.SetState(GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  auto notes = pipeline.Collect(kEventMargin, [](const BusNote& note) { return IsSession(note, "start_session"); });
  ASSERT_FALSE(notes.empty());
  ASSERT_TRUE(IsSession(notes.back(), "start_session"));
  const std::string session = SessionOf(notes.back());

  // The streamer takes its sink down while the rest of the pipeline plays.
  // It does not wait for the client to go: only a hang or a wait for the
  // session's own time-out (a minute) would take the kit's margin.
  GstElement* sink = pipeline.Element("streamer_ch_id_3");
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(gst_element_set_state(sink, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
  const auto stopping = std::chrono::steady_clock::now() - begin;
  EXPECT_LT(stopping, kEventMargin);
  std::cout << "the sink stopped in " << std::chrono::duration_cast<std::chrono::milliseconds>(stopping).count()
            << " ms\n";
  notes = pipeline.Collect(kEventMargin, [](const BusNote& note) { return IsSession(note, "stop_session"); });
  ASSERT_FALSE(notes.empty());
  EXPECT_TRUE(IsSession(notes.back(), "stop_session"));
  EXPECT_EQ(SessionOf(notes.back()), session);
}

// The pictures a client decodes of the stream's first `packets` video packets
// (ffprobe over TCP): time stamp (-1 when it has none) and whether it is a
// key frame. What ffprobe said besides goes into `said`.
struct Picture {
  long long pts;
  bool key;
};
std::vector<Picture> DecodedPictures(const std::string& url, int packets, std::string& said) {
  const std::string output = RunCommand("timeout 60 ffprobe -v error -rtsp_transport tcp -select_streams v:0 "
                                        "-read_intervals %+#" + std::to_string(packets) +
                                        " -show_entries frame=key_frame,pts -of csv=p=0 '" + url + "' 2>&1");
  std::vector<Picture> pictures;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.size() > 2 && (line[0] == '0' || line[0] == '1') && line[1] == ',') {
      const std::string pts = line.substr(2);
      pictures.push_back({pts == "N/A" ? -1 : std::stoll(pts), line[0] == '1'});
    } else {
      said += line + "\n";
    }
  }
  return pictures;
}

// A client decodes every key frame once, whichever way the encoder gives its
// parameter sets: they lead the key frame's access unit and never come
// between its slices, where a decoder starts a second picture of the same
// time. It joins long after the stream started, so it needs them with every
// key frame.
TEST(RtspSink, AClientDecodesEachKeyFrameOnce) {
  for (const char* headers : {"in-band", "buffers"}) {
    SCOPED_TRACE(headers);
    Pipeline pipeline(ChannelStream(headers));
    ASSERT_TRUE(pipeline);
    ASSERT_NE(pipeline.SetState(GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    // A key frame every 12 frames: 60 packets hold four or five.
    std::string said;
    const std::vector<Picture> pictures = DecodedPictures(StreamUrl(pipeline), 60, said);
    int keys = 0;
    long long last = -1;
    for (const Picture& picture : pictures) {
      keys += picture.key ? 1 : 0;
      if (picture.pts < 0) continue;
      EXPECT_GT(picture.pts, last) << (picture.key ? "key frame" : "frame") << " at " << picture.pts
                                   << " after a picture of that time or later";
      last = picture.pts;
    }
    EXPECT_GE(keys, 3) << pictures.size() << " pictures decoded; ffprobe said:\n" << said.substr(0, 600);
    EXPECT_GE(pictures.size(), 40u) << said.substr(0, 600);
  }
}

TEST(RtspSink, PortInUseFailsAtOnceWithAMessage) {
  InitGstreamer();
  const int holder = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  socklen_t length = sizeof address;
  getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
  const int port = ntohs(address.sin_port);

  Pipeline pipeline("rtspsink name=streamer_ch_id_1 address=127.0.0.1 port=" + std::to_string(port));
  ASSERT_TRUE(pipeline);
  // At once: the state change itself fails (not later, asynchronously) and
  // the warning is on the bus when it returns. The bound only catches a hang.
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(pipeline.SetState(GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, kEventMargin);
  GstBus* bus = gst_element_get_bus(pipeline.get());
  GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_WARNING);
  gst_object_unref(bus);
  ASSERT_NE(message, nullptr);
  GError* error = nullptr;
  gst_message_parse_warning(message, &error, nullptr);
  EXPECT_NE(std::string(error->message).find(std::to_string(port)), std::string::npos) << error->message;
  g_clear_error(&error);
  gst_message_unref(message);
  close(holder);
}

// A client's time is anchored on its media's running time. A pipeline going
// to PLAYING hands every element the clock before it gives each its base
// time; a running time read in between was the clock's whole reading, and
// put that client's buffers days ahead of its sinks.
TEST(MediaClock, RunningTimeOnlyOnceTheElementPlays) {
  Pipeline pipeline("appsrc name=src is-live=true format=time ! fakesink async=false");
  ASSERT_TRUE(pipeline);
  GstElement* src = pipeline.Element("src");
  EXPECT_FALSE(PlayingRunningTime(src)) << "no clock yet";
  ASSERT_NE(pipeline.SetState(GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
  GstClock* clock = gst_system_clock_obtain();
  // Where the pipeline stands between handing out its clock and the base times.
  ASSERT_TRUE(gst_element_set_clock(pipeline.get(), clock));
  gst_object_unref(clock);
  EXPECT_FALSE(PlayingRunningTime(src)) << "a clock but no base time yet";

  ASSERT_NE(pipeline.SetState(GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  ASSERT_NE(gst_element_get_state(pipeline.get(), nullptr, nullptr, kEventMarginGst), GST_STATE_CHANGE_FAILURE);
  const auto running_time = PlayingRunningTime(src);
  ASSERT_TRUE(running_time);
  EXPECT_LT(*running_time, kEventMarginGst) << "the time since it plays, not the clock's reading";
}

}  // namespace
}  // namespace vorn::board::test

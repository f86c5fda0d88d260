// The "mcfwcapture" element in real pipelines on the capture framework stand-in.
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clock_overlay.h"
#include "common/testing/wait.h"
#include "mcfw/capture.h"
#include "mcfw/standin.h"
#include "mcfw/vidframe.h"

namespace {

using namespace std::chrono_literals;

// GStreamer clock times are nanoseconds, so kMs is one million and `40 * kMs` is one 25 fps frame
// period.
constexpr GstClockTime kMs = GST_MSECOND;
constexpr unsigned kWidth = 720;
constexpr unsigned kHeight = 576;
// NV12 holds a full-size luma plane plus an interleaved chroma plane of half that size: 720 × 576
// = 414720 luma bytes, plus 207360 chroma bytes, gives 622080 bytes per frame.
constexpr gsize kFrameBytes = kWidth * kHeight * 3 / 2;

const char* const kStandinVariables[] = {"MCFW_STANDIN_FAIL", "MCFW_STANDIN_QUEUE_FAIL_AFTER", "MCFW_STANDIN_STALL",
                                         "MCFW_STANDIN_TS_START_MS", "MCFW_STANDIN_FRAME_SIZE",
                                         "MCFW_STANDIN_QUEUE_FAIL_CHANNEL", "MCFW_STANDIN_BUFFERS"};

// Messages of the element's debug category, kept for tests that look for them.
class DebugLog {
 public:
  // A function-local static, so the log hook and the tests share the one recorder without any
  // setup order.
  static DebugLog& Instance() {
    static DebugLog log;
    return log;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  // Counts lines that contain `text`, not occurrences: a line holding the text twice still adds
  // one.
  std::size_t Count(const std::string& text) {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& line : lines_) n += line.find(text) != std::string::npos;
    return n;
  }
  // The log function installed by GstEnvironment, called on whichever thread logs; hence the lock.
  // Messages from any category other than "mcfwcapture" are ignored, so counts reflect only the
  // element under test.
  static void Record(GstDebugCategory* category, GstDebugLevel, const gchar*, const gchar*, gint, GObject*,
                     GstDebugMessage* message, gpointer) {
    if (std::strcmp(gst_debug_category_get_name(category), "mcfwcapture") != 0) return;
    std::lock_guard lock(Instance().mutex_);
    Instance().lines_.emplace_back(gst_debug_message_get(message));
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

class GstEnvironment : public testing::Environment {
 public:
  // Replacing the default log function sends messages to DebugLog instead of the terminal. The
  // TRACE threshold lets every level of the element's category reach Record, including the
  // messages the tests count.
  void SetUp() override {
    gst_init(nullptr, nullptr);
    gst_debug_remove_log_function(gst_debug_log_default);
    gst_debug_add_log_function(&DebugLog::Record, nullptr, nullptr);
    gst_debug_set_active(TRUE);
    gst_debug_set_threshold_for_name("mcfwcapture", GST_LEVEL_TRACE);
  }
};
// Registered during static initialisation, so gst_init and the log hook run before any test.
const auto* const gst_environment = testing::AddGlobalTestEnvironment(new GstEnvironment);

struct SampleDeleter {
  void operator()(GstSample* s) const { gst_sample_unref(s); }
};
using Sample = std::unique_ptr<GstSample, SampleDeleter>;

struct BusMessage {
  GstMessageType type;
  std::string source;
  std::string text;  // error or warning: message and debug text
};

// A pipeline from a launch description, with its bus messages recorded.
class Pipeline {
 public:
  // A parse error becomes a non-fatal test failure; pipeline_ may then stay null, which the
  // destructor checks.
  explicit Pipeline(const std::string& description) {
    GError* error = nullptr;
    pipeline_ = gst_parse_launch(description.c_str(), &error);
    if (error != nullptr) {
      ADD_FAILURE() << description << ": " << error->message;
      g_error_free(error);
    }
  }
  // Setting the state to NULL before unref stops the elements, so they give their frames back
  // before the pipeline is freed; ExpectAllFramesReturned depends on that.
  ~Pipeline() {
    if (pipeline_ == nullptr) return;
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
  }
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  GstStateChangeReturn Play() { return gst_element_set_state(pipeline_, GST_STATE_PLAYING); }
  void Stop() { gst_element_set_state(pipeline_, GST_STATE_NULL); }

  // Returns an empty Sample when nothing arrives within `timeout` or the sink reached end of
  // stream; tests check it with ASSERT_TRUE.
  Sample Pull(const char* sink, GstClockTime timeout = 2 * GST_SECOND) {
    GstElement* element = gst_bin_get_by_name(GST_BIN(pipeline_), sink);
    Sample sample(gst_app_sink_try_pull_sample(GST_APP_SINK(element), timeout));
    gst_object_unref(element);
    return sample;
  }

  // Pops the bus messages that arrived so far (or within `wait`).
  std::vector<BusMessage> Messages(GstClockTime wait = 0) {
    GstBus* bus = gst_element_get_bus(pipeline_);
    // Only these types are kept; other messages popped by the filtered call are discarded.
    const auto mask = GstMessageType(GST_MESSAGE_ERROR | GST_MESSAGE_WARNING | GST_MESSAGE_EOS |
                                     GST_MESSAGE_STREAM_START | GST_MESSAGE_ASYNC_DONE);
    // Only the first pop may wait up to `wait`; `wait = 0` below makes later pops drain what is
    // already queued without waiting again. The returned vector is the whole history collected so
    // far, not just the new messages.
    while (GstMessage* message = gst_bus_timed_pop_filtered(bus, wait, mask)) {
      BusMessage m{GST_MESSAGE_TYPE(message), GST_OBJECT_NAME(GST_MESSAGE_SRC(message)), ""};
      GError* error = nullptr;
      gchar* debug = nullptr;
      if (m.type == GST_MESSAGE_ERROR) gst_message_parse_error(message, &error, &debug);
      if (m.type == GST_MESSAGE_WARNING) gst_message_parse_warning(message, &error, &debug);
      // Error and warning text is stored as "message | debug" so one search finds a phrase in
      // either part.
      if (error != nullptr) m.text = std::string(error->message) + " | " + (debug ? debug : "");
      g_clear_error(&error);
      g_free(debug);
      gst_message_unref(message);
      messages_.push_back(m);
      wait = 0;
    }
    gst_object_unref(bus);
    return messages_;
  }

  // Waits for a message of `type` from `source`, at least as long as any
  // wait of the tests (common/testing/wait.h).
  bool WaitFor(GstMessageType type, const std::string& source, std::chrono::milliseconds timeout) {
    // The timeout is raised to at least kEventMargin. Each round waits up to 20 ms for new
    // messages, then rescans the full history, so a message that arrived before the call also
    // counts.
    const auto end = std::chrono::steady_clock::now() + std::max<std::chrono::milliseconds>(timeout, kEventMargin);
    while (std::chrono::steady_clock::now() < end) {
      for (const auto& m : Messages(20 * kMs)) {
        if (m.type == type && m.source == source) return true;
      }
    }
    return false;
  }

  GstElement* get() const { return pipeline_; }

 private:
  GstElement* pipeline_ = nullptr;
  std::vector<BusMessage> messages_;
};

// What the application sink does when the test falls behind: drop the oldest
// buffers, or hold the element back until the test takes one (so that the
// test sees every buffer the element sends).
enum class SinkWhenFull { kDrop, kBlock };

// Builds one input branch. Example: Source(1) gives "mcfwcapture name=vsrc_ch_id_1 channel_id=1  !
// appsink name=sink1 sync=false max-buffers=4 drop=true". Tests rely on the names vsrc_ch_id_N
// (error sources) and sinkN (Pull). sync=false hands buffers over as they come rather than by
// timestamp.
std::string Source(unsigned channel, const std::string& properties = "", SinkWhenFull when_full = SinkWhenFull::kDrop) {
  return "mcfwcapture name=vsrc_ch_id_" + std::to_string(channel) + " channel_id=" + std::to_string(channel) + " " +
         properties + " ! appsink name=sink" + std::to_string(channel) + " sync=false max-buffers=4 drop=" +
         (when_full == SinkWhenFull::kDrop ? "true" : "false");
}

GstBuffer* BufferOf(const Sample& sample) { return gst_sample_get_buffer(sample.get()); }

// Null when the buffer carries no frame meta.
const GstMcfwVidFrameMeta* MetaOf(const Sample& sample) { return gst_buffer_get_mcfw_vid_frame_meta(BufferOf(sample)); }

// The bytes are copied out so comparisons outlive the mapping.
std::vector<std::uint8_t> Bytes(const Sample& sample) {
  GstMapInfo map;
  EXPECT_TRUE(gst_buffer_map(BufferOf(sample), &map, GST_MAP_READ));
  std::vector<std::uint8_t> bytes(map.data, map.data + map.size);
  gst_buffer_unmap(BufferOf(sample), &map);
  return bytes;
}

// The stand-in's picture for the frame a sample carries.
std::vector<std::uint8_t> PlainFrame(const Sample& sample) {
  const GstMcfwVidFrameMeta* meta = MetaOf(sample);
  std::vector<std::uint8_t> frame(std::size_t(meta->width) * meta->height * 3 / 2);
  mcfw_standin_draw_frame(frame.data(), meta->width, meta->height, meta->channel, meta->frame_number);
  return frame;
}

// Every frame is back with the framework once the pipelines are gone.
void ExpectAllFramesReturned() {
  EXPECT_EQ(mcfw_standin_frames_out(), 0);
  EXPECT_EQ(g_atomic_int_get(&full_framebuf_count), 0);
}

class CaptureElement : public testing::Test {
 protected:
  void SetUp() override { DebugLog::Instance().Clear(); }
  void TearDown() override {
    for (const char* name : kStandinVariables) g_unsetenv(name);
  }
};

// Each local starts at the opposite of its expected value (channel at 9), so a property that
// g_object_get failed to write shows up as a failure.
TEST_F(CaptureElement, PropertiesAndTheirDefaults) {
  GstElement* element = gst_element_factory_make("mcfwcapture", nullptr);
  ASSERT_NE(element, nullptr);
  gboolean silent = TRUE, use_pal = FALSE, use_nsf = FALSE, overlay = TRUE;
  guint channel = 9;
  gint num = 0, den = 0;
  // framerate is a GstFraction, so it is read through a GValue and split into numerator and
  // denominator.
  GValue framerate = G_VALUE_INIT;
  g_value_init(&framerate, GST_TYPE_FRACTION);
  g_object_get_property(G_OBJECT(element), "framerate", &framerate);
  num = gst_value_get_fraction_numerator(&framerate);
  den = gst_value_get_fraction_denominator(&framerate);
  g_object_get(element, "silent", &silent, "channel_id", &channel, "use_pal", &use_pal, "use_nsf", &use_nsf,
               "overlay", &overlay, nullptr);
  EXPECT_FALSE(silent);
  EXPECT_EQ(channel, 0u);
  EXPECT_EQ(num, 25);
  EXPECT_EQ(den, 1);
  EXPECT_TRUE(use_pal);
  EXPECT_TRUE(use_nsf);
  EXPECT_FALSE(overlay);

  GObjectClass* klass = G_OBJECT_GET_CLASS(element);
  GParamSpec* overlay_spec = g_object_class_find_property(klass, "overlay");
  EXPECT_FALSE(G_PARAM_SPEC_BOOLEAN(overlay_spec)->default_value) << "declared default matches the real one";
  // A maximum of 1 allows channels 0 and 1 only.
  EXPECT_EQ(G_PARAM_SPEC_UINT(g_object_class_find_property(klass, "channel_id"))->maximum, 1u);
  GParamSpec* timezone = g_object_class_find_property(klass, "timezone");
  EXPECT_TRUE(timezone->flags & G_PARAM_WRITABLE);
  EXPECT_FALSE(timezone->flags & G_PARAM_READABLE);
  GstParamSpecFraction* rate = GST_PARAM_SPEC_FRACTION(g_object_class_find_property(klass, "framerate"));
  EXPECT_EQ(rate->min_num, 1);
  EXPECT_EQ(rate->min_den, 1);
  EXPECT_EQ(rate->max_num, 30);
  EXPECT_EQ(rate->max_den, 1);

  GstElementFactory* factory = gst_element_get_factory(element);
  EXPECT_STREQ(gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_LONGNAME), "McFW Capture");
  EXPECT_STREQ(gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS), "Source/Video");
  g_value_unset(&framerate);
  gst_object_unref(element);
}

TEST_F(CaptureElement, TimestampsMetaAndZeroCopyFrames) {
  {
    // Durations are steps between the element's own buffers: the sink must
    // not drop any of them on a busy machine.
    Pipeline pipeline(Source(0, "framerate=25/1", SinkWhenFull::kBlock));
    ASSERT_NE(pipeline.Play(), GST_STATE_CHANGE_FAILURE);
    GstClockTime previous_pts = GST_CLOCK_TIME_NONE;
    guint32 previous_number = 0;
    for (int i = 0; i < 8; ++i) {
      Sample sample = pipeline.Pull("sink0");
      ASSERT_TRUE(sample);
      GstBuffer* buffer = BufferOf(sample);
      const GstMcfwVidFrameMeta* meta = MetaOf(sample);
      ASSERT_NE(meta, nullptr) << "every buffer carries the frame meta";
      EXPECT_EQ(meta->kind, MCFW_FRAME_KIND_NV12);
      EXPECT_EQ(meta->channel, 0u);
      EXPECT_EQ(meta->width, kWidth);
      EXPECT_EQ(meta->height, kHeight);
      EXPECT_EQ(gst_buffer_get_size(buffer), kFrameBytes);
      ASSERT_EQ(gst_buffer_n_memory(buffer), 1u);
      // A single memory flagged physically contiguous shows the buffer wraps the captured frame in
      // place.
      EXPECT_TRUE(GST_MEMORY_FLAG_IS_SET(gst_buffer_peek_memory(buffer, 0), GST_MEMORY_FLAG_PHYSICALLY_CONTIGUOUS));
      EXPECT_FALSE(GST_BUFFER_DTS_IS_VALID(buffer));
      EXPECT_EQ(mcfw_standin_frame_number(Bytes(sample).data()), meta->frame_number);
      if (i == 0) {
        EXPECT_EQ(GST_BUFFER_PTS(buffer), 0u);
        EXPECT_EQ(GST_BUFFER_DURATION(buffer), 40 * kMs);
      } else {
        // The stand-in captures exactly every 40 ms; a frame it had to drop
        // (the element held back, or its own thread late) shows as a longer step.
        const guint32 steps = meta->frame_number - previous_number;
        EXPECT_EQ(GST_BUFFER_PTS(buffer) - previous_pts, steps * 40 * kMs);
        EXPECT_EQ(GST_BUFFER_DURATION(buffer), steps * 40 * kMs);
      }
      previous_pts = GST_BUFFER_PTS(buffer);
      previous_number = meta->frame_number;
    }
    GstCaps* caps = gst_sample_get_caps(pipeline.Pull("sink0").get());
    ASSERT_NE(caps, nullptr);
    GstStructure* s = gst_caps_get_structure(caps, 0);
    gint width = 0, height = 0, num = 0, den = 0;
    gst_structure_get_int(s, "width", &width);
    gst_structure_get_int(s, "height", &height);
    gst_structure_get_fraction(s, "framerate", &num, &den);
    EXPECT_STREQ(gst_structure_get_string(s, "format"), "NV12");
    EXPECT_EQ(width, 720);
    EXPECT_EQ(height, 576);
    EXPECT_EQ(num, 25);
    EXPECT_EQ(den, 1);
  }
  ExpectAllFramesReturned();
}

TEST_F(CaptureElement, FirstDurationIsTheNominalFramePeriod) {
  struct Case {
    const char* framerate;
    GstClockTime duration;
  };
  // Each duration is one frame period, truncated to whole nanoseconds. 1/30 s gives 33333333; 2/25
  // s gives 80000000; 1001/30000 s = 33366666.6 gives 33366666, not 33366667.
  const Case cases[] = {{"30/1", 33333333}, {"25/2", 80000000}, {"30000/1001", 33366666}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.framerate);
    // The first buffer is the one the test takes.
    Pipeline pipeline(Source(0, std::string("framerate=") + c.framerate, SinkWhenFull::kBlock));
    ASSERT_NE(pipeline.Play(), GST_STATE_CHANGE_FAILURE);
    Sample sample = pipeline.Pull("sink0");
    ASSERT_TRUE(sample);
    EXPECT_EQ(GST_BUFFER_DURATION(BufferOf(sample)), c.duration);
  }
  ExpectAllFramesReturned();
}

// The idle element exists but never starts, so the capture defers once, waiting for it. Dropping
// the idle element ends the wait, and a frame must then reach sink0.
TEST_F(CaptureElement, ElementThatNeverStartsDoesNotHoldTheCaptureBack) {
  GstElement* idle = gst_element_factory_make("mcfwcapture", nullptr);
  g_object_set(idle, "channel_id", 1u, nullptr);
  Pipeline pipeline(Source(0));
  ASSERT_NE(pipeline.Play(), GST_STATE_CHANGE_FAILURE);
  EXPECT_EQ(DebugLog::Instance().Count("thread initialization deferred (waiting for ~1 instances)"), 1u);
  gst_object_unref(idle);
  EXPECT_TRUE(pipeline.Pull("sink0"));
}

TEST_F(CaptureElement, NtscCapsSayFourHundredEightyLines) {
  Pipeline pipeline(Source(0, "use_pal=false"));
  ASSERT_NE(pipeline.Play(), GST_STATE_CHANGE_FAILURE);
  Sample sample = pipeline.Pull("sink0");
  ASSERT_TRUE(sample);
  gint height = 0;
  gst_structure_get_int(gst_caps_get_structure(gst_sample_get_caps(sample.get()), 0), "height", &height);
  // With use_pal=false the frame has 480 lines: 720 × 480 × 3 / 2 = 518400 bytes.
  EXPECT_EQ(height, 480);
  EXPECT_EQ(gst_buffer_get_size(BufferOf(sample)), gsize(kWidth) * 480 * 3 / 2);
}

// With default properties, a filter asking for 480 lines must give empty caps. A filter asking for
// 576 lines must give caps within that filter.
TEST_F(CaptureElement, CapsQueryAnswersWithinItsFilter) {
  GstElement* source = gst_element_factory_make("mcfwcapture", nullptr);
  GstPad* pad = gst_element_get_static_pad(source, "src");
  GstCaps* ntsc = gst_caps_from_string("video/x-raw, height=(int)480");
  GstCaps* pal = gst_caps_from_string("video/x-raw, height=(int)576");
  GstCaps* refused = gst_pad_query_caps(pad, ntsc);
  GstCaps* accepted = gst_pad_query_caps(pad, pal);
  EXPECT_TRUE(gst_caps_is_empty(refused));
  EXPECT_FALSE(gst_caps_is_empty(accepted));
  EXPECT_TRUE(gst_caps_is_subset(accepted, pal));
  for (GstCaps* caps : {refused, accepted, ntsc, pal}) gst_caps_unref(caps);
  gst_object_unref(pad);
  gst_object_unref(source);
}

TEST_F(CaptureElement, FractionalRateWaitsInsteadOfSpinning) {
  // No frame for 400 ms: the element waits in time-outs of 83 ms, not 0 ms.
  g_setenv("MCFW_STANDIN_STALL", "0:400", TRUE);
  const std::uint64_t calls_before = mcfw_standin_queue_get_calls();
  Pipeline pipeline(Source(0, "framerate=30000/1001"));
  ASSERT_NE(pipeline.Play(), GST_STATE_CHANGE_FAILURE);
  Sample sample = pipeline.Pull("sink0");
  ASSERT_TRUE(sample);
  // A 400 ms stall waited out in steps of about 83 ms takes about five calls. The bound of 12
  // leaves room for the successful gets, while time-outs of 0 ms would exceed it by far.
  EXPECT_LE(mcfw_standin_queue_get_calls() - calls_before, 12u);
  // Consecutive time-outs are logged once, and the recovery once, rather than once per call.
  EXPECT_EQ(DebugLog::Instance().Count("buffer_queue_get(frames_queue[]) timed out"), 1u);
  EXPECT_EQ(DebugLog::Instance().Count("buffer_queue_get(frames_queue[]) recovered from timeout"), 1u);
}

// Both elements start in one pipeline. The first one to start logs one deferral while it waits for
// the other. The first one to stop logs one tear-down deferral while the other is still running.
TEST_F(CaptureElement, TwoChannelsInOnePipeline) {
  {
    Pipeline pipeline(Source(0) + " " + Source(1));
    ASSERT_NE(pipeline.Play(), GST_STATE_CHANGE_FAILURE);
    for (unsigned channel : {0u, 1u}) {
      for (int i = 0; i < 3; ++i) {
        Sample sample = pipeline.Pull(channel ? "sink1" : "sink0");
        ASSERT_TRUE(sample);
        EXPECT_EQ(MetaOf(sample)->channel, channel);
        EXPECT_EQ(Bytes(sample), PlainFrame(sample));
      }
    }
    EXPECT_EQ(DebugLog::Instance().Count("thread initialization deferred (waiting for ~1 instances)"), 1u);
  }
  EXPECT_EQ(DebugLog::Instance().Count("thread tear-down deferred (waiting for ~1 instances)"), 1u);
  ExpectAllFramesReturned();
}

TEST_F(CaptureElement, StoppingOneInputKeepsTheOtherRunning) {
  // Frames of a stopped input wait in its queue, up to the pool's size: a
  // large pool and a long stop make them far older than any frame captured
  // after the restart, however late a busy machine runs the capture thread.
  g_setenv("MCFW_STANDIN_BUFFERS", "40", TRUE);
  // kCaptureLagMs is how far a frame's capture time may fall before the restart and still count as
  // captured after it.
  constexpr auto kStopped = 1200ms;
  constexpr std::int32_t kCaptureLagMs = 500;
  {
    // The first buffer sent after a restart is the one the test takes.
    Pipeline first(Source(0, "", SinkWhenFull::kBlock));
    Pipeline second(Source(1));
    ASSERT_NE(first.Play(), GST_STATE_CHANGE_FAILURE);
    ASSERT_NE(second.Play(), GST_STATE_CHANGE_FAILURE);
    ASSERT_TRUE(first.Pull("sink0"));
    ASSERT_TRUE(second.Pull("sink1"));

    // A channel reset: its source stops and starts again.
    for (int round = 0; round < 2; ++round) {
      // While channel 0 is stopped, channel 1 must keep delivering frames with rising frame
      // numbers.
      first.Stop();
      const auto stopped = std::chrono::steady_clock::now();
      guint32 previous = 0;
      for (int i = 0; i < 6; ++i) {
        Sample sample = second.Pull("sink1");
        ASSERT_TRUE(sample) << "channel 1 lost its video when channel 0 stopped";
        if (i > 0) {
          EXPECT_GT(MetaOf(sample)->frame_number, previous);
        }
        previous = MetaOf(sample)->frame_number;
      }
      // Sleeps until 1200 ms after the stop, however long the six pulls took.
      std::this_thread::sleep_until(stopped + kStopped);
      const auto restarted_ms = guint32(g_get_monotonic_time() / 1000);
      ASSERT_NE(first.Play(), GST_STATE_CHANGE_FAILURE);
      Sample again = first.Pull("sink0");
      ASSERT_TRUE(again) << "channel 0 did not come back";
      // Timestamps start again; frames that waited while it was stopped are not sent.
      EXPECT_LE(GST_BUFFER_PTS(BufferOf(again)), 80 * kMs);
      // Casting the unsigned difference to int32 lets a timestamp slightly before restarted_ms
      // pass. Example: a frame stamped 1200 ms before the restart gives −1200, below −500, so it
      // fails.
      EXPECT_GE(std::int32_t(MetaOf(again)->timestamp_ms - restarted_ms), -kCaptureLagMs)
          << "a frame captured while the input was stopped";
      ASSERT_TRUE(second.Pull("sink1"));
    }
    // Stopping and restarting channel 0 must not raise any error on channel 1's pipeline.
    for (auto& m : second.Messages()) EXPECT_NE(m.type, GST_MESSAGE_ERROR) << m.text;
  }
  ExpectAllFramesReturned();
}

// Compares a captured frame with the plain picture plus the clock of `zone`
// drawn now; a second may tick between the two, so a few frames are tried.
void ExpectClockOfZone(Pipeline& pipeline, const char* zone_id) {
  GTimeZone* zone = g_time_zone_new_identifier(zone_id);
  bool matched = false;
  for (int attempt = 0; attempt < 3 && !matched; ++attempt) {
    Sample sample = pipeline.Pull("sink0");
    // ASSERT_TRUE in a void helper returns from the helper only; the calling test then carries on.
    ASSERT_TRUE(sample);
    std::vector<std::uint8_t> expected = PlainFrame(sample);
    DrawClock(expected.data(), kWidth, kHeight, zone);
    matched = Bytes(sample) == expected;
  }
  EXPECT_TRUE(matched) << "frames do not show the clock of " << zone_id;
  g_time_zone_unref(zone);
}

TEST_F(CaptureElement, ClockChangesOnlyItsTextBox) {
  Pipeline pipeline(Source(0, "overlay=true timezone=Asia/Kathmandu"));
  ASSERT_NE(pipeline.Play(), GST_STATE_CHANGE_FAILURE);
  Sample sample = pipeline.Pull("sink0");
  ASSERT_TRUE(sample);
  const std::vector<std::uint8_t> frame = Bytes(sample);
  const std::vector<std::uint8_t> plain = PlainFrame(sample);
  std::size_t changed = 0;
  for (std::size_t i = 0; i < frame.size(); ++i) {
    if (frame[i] == plain[i]) continue;
    ++changed;
    const bool luma = i < kWidth * kHeight;
    // Each chroma row is also kWidth bytes, and kWidth × kHeight is a multiple of kWidth, so `i %
    // kWidth` is the column in either plane.
    const std::size_t row = luma ? i / kWidth : (i - kWidth * kHeight) / kWidth;
    const std::size_t column = i % kWidth;
    // The luma box spans rows 538–556, which is the 19 rows of one glyph line. The chroma rows
    // 269–278 are those luma rows halved. Columns 384–687 are 19 cells of 16 pixels.
    const bool in_box = luma ? (row >= 538 && row <= 556) : (row >= 269 && row <= 278);
    ASSERT_TRUE(in_box && column >= 384 && column <= 687) << "byte " << i << " outside the clock's box";
  }
  // The clock text has 19 characters (HH:MM:SS/DD.MM.YYYY). 19 cells × 16 × 19 luma pixels gives
  // 5776 bytes that must change.
  EXPECT_GE(changed, 19u * 16 * 19) << "every cell of the box is drawn";
  ExpectClockOfZone(pipeline, "Asia/Kathmandu");
}

TEST_F(CaptureElement, UnknownTimeZoneShowsUtc) {
  Pipeline pipeline(Source(0, "overlay=true timezone=Mars/Olympus_Mons"));
  ASSERT_NE(pipeline.Play(), GST_STATE_CHANGE_FAILURE);
  // An unknown zone name must leave frames showing the UTC clock.
  ExpectClockOfZone(pipeline, "UTC");
}

TEST_F(CaptureElement, ClockIsLeftOutOfFramesTooSmallForIt) {
  // 320 × 30 is smaller than the 336 × 38 the clock needs, so the frames must arrive unchanged.
  g_setenv("MCFW_STANDIN_FRAME_SIZE", "320x30", TRUE);
  {
    Pipeline pipeline(Source(0, "overlay=true"));
    ASSERT_NE(pipeline.Play(), GST_STATE_CHANGE_FAILURE);
    for (int i = 0; i < 3; ++i) {
      Sample sample = pipeline.Pull("sink0");
      ASSERT_TRUE(sample);
      EXPECT_EQ(gst_buffer_get_size(BufferOf(sample)), 320u * 30 * 3 / 2);
      EXPECT_EQ(Bytes(sample), PlainFrame(sample));
    }
  }
  ExpectAllFramesReturned();
}

TEST_F(CaptureElement, CaptureTimeWrapKeepsTimestampsRising) {
  // The capture time starts 70 ms below the 32-bit millisecond limit, so at 40 ms a frame it wraps
  // within the first few frames. The PTS must stay at frame_number × 40 ms throughout.
  g_setenv("MCFW_STANDIN_TS_START_MS", std::to_string(0xFFFFFFFFull - 70).c_str(), TRUE);
  Pipeline pipeline(Source(0));
  ASSERT_NE(pipeline.Play(), GST_STATE_CHANGE_FAILURE);
  for (int i = 0; i < 5; ++i) {
    Sample sample = pipeline.Pull("sink0");
    ASSERT_TRUE(sample);
    EXPECT_EQ(GST_BUFFER_PTS(BufferOf(sample)), MetaOf(sample)->frame_number * 40 * kMs);
  }
}

// Counts the buffers that reach a sink pad.
class BufferCounter {
 public:
  BufferCounter(GstElement* pipeline, const char* sink) {
    GstElement* element = gst_bin_get_by_name(GST_BIN(pipeline), sink);
    GstPad* pad = gst_element_get_static_pad(element, "sink");
    // The probe runs on the sink's streaming thread, which is why Count and WaitFor use atomics.
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &BufferCounter::Count, this, nullptr);
    gst_object_unref(pad);
    gst_object_unref(element);
  }
  bool WaitFor(int buffers) const {
    return WaitUntil([&] { return g_atomic_int_get(&count_) >= buffers; });
  }
  void Reset() { g_atomic_int_set(&count_, 0); }

 private:
  static GstPadProbeReturn Count(GstPad*, GstPadProbeInfo*, gpointer self) {
    g_atomic_int_inc(&static_cast<BufferCounter*>(self)->count_);
    return GST_PAD_PROBE_OK;
  }
  gint count_ = 0;
};

// Four full play/stop cycles of both channels. After each stop, every frame must be back with the
// framework, not only at the end.
TEST_F(CaptureElement, StartStopCyclesLeakNoFrames) {
  // fakesink without a last sample: nothing downstream keeps a frame.
  Pipeline pipeline(
      "mcfwcapture channel_id=0 ! fakesink name=sink0 enable-last-sample=false "
      "mcfwcapture channel_id=1 ! fakesink name=sink1 enable-last-sample=false");
  BufferCounter first(pipeline.get(), "sink0");
  BufferCounter second(pipeline.get(), "sink1");
  for (int cycle = 0; cycle < 4; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    first.Reset();
    second.Reset();
    ASSERT_NE(pipeline.Play(), GST_STATE_CHANGE_FAILURE);
    EXPECT_TRUE(first.WaitFor(3));
    EXPECT_TRUE(second.WaitFor(3));
    pipeline.Stop();
    ExpectAllFramesReturned();
  }
}

TEST_F(CaptureElement, EndOfStreamAfterNumBuffers) {
  Pipeline pipeline("mcfwcapture num-buffers=3 ! fakesink name=sink");
  ASSERT_NE(pipeline.Play(), GST_STATE_CHANGE_FAILURE);
  // End of stream is posted by the pipeline once its sink is done, so the source name to wait for
  // is the pipeline's own.
  ASSERT_TRUE(pipeline.WaitFor(GST_MESSAGE_EOS, GST_OBJECT_NAME(pipeline.get()), 2000ms));
  std::vector<GstMessageType> order;
  for (const auto& m : pipeline.Messages()) {
    // Warnings and ASYNC_DONE are left out; only stream start, end of stream and errors must come
    // in order, with no error.
    if (m.type == GST_MESSAGE_STREAM_START || m.type == GST_MESSAGE_EOS || m.type == GST_MESSAGE_ERROR) {
      order.push_back(m.type);
    }
  }
  EXPECT_EQ(order, (std::vector<GstMessageType>{GST_MESSAGE_STREAM_START, GST_MESSAGE_EOS}));
}

TEST_F(CaptureElement, FailingCaptureStartFailsTheStateChange) {
  struct Case {
    const char* call;
    const char* text;
  };
  const Case cases[] = {{"create", "capture_thr_create() failed: -1"}, {"start", "capture_thr_start() failed: -1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    g_setenv("MCFW_STANDIN_FAIL", c.call, TRUE);
    {
      Pipeline pipeline(Source(0));
      EXPECT_EQ(pipeline.Play(), GST_STATE_CHANGE_FAILURE);
      const auto messages = pipeline.Messages();
      ASSERT_FALSE(messages.empty());
      // The element's own error comes first, naming the failed call.
      EXPECT_EQ(messages.front().type, GST_MESSAGE_ERROR);
      EXPECT_EQ(messages.front().source, "vsrc_ch_id_0");
      EXPECT_NE(messages.front().text.find(c.text), std::string::npos) << messages.front().text;
    }
    // The next run works again.
    g_unsetenv("MCFW_STANDIN_FAIL");
    Pipeline pipeline(Source(0));
    ASSERT_NE(pipeline.Play(), GST_STATE_CHANGE_FAILURE);
    EXPECT_TRUE(pipeline.Pull("sink0"));
  }
}

TEST_F(CaptureElement, QueueFailureIsAnErrorOnEveryInput) {
  // Channel 0's queue fails after five frames. Both elements must post an error, because Halt
  // stops the capture for all of them.
  g_setenv("MCFW_STANDIN_QUEUE_FAIL_AFTER", "5", TRUE);
  g_setenv("MCFW_STANDIN_QUEUE_FAIL_CHANNEL", "0", TRUE);
  {
    // Channel 0's sink holds its frames until they are pulled: a test
    // thread slower than the capture must still see all five.
    Pipeline pipeline(Source(0, "", SinkWhenFull::kBlock) + " " + Source(1));
    ASSERT_NE(pipeline.Play(), GST_STATE_CHANGE_FAILURE);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(pipeline.Pull("sink0"));
    ASSERT_TRUE(pipeline.WaitFor(GST_MESSAGE_ERROR, "vsrc_ch_id_0", 2000ms));
    ASSERT_TRUE(pipeline.WaitFor(GST_MESSAGE_ERROR, "vsrc_ch_id_1", 2000ms));
    std::string first_error;
    for (const auto& m : pipeline.Messages()) {
      if (m.type == GST_MESSAGE_ERROR && first_error.empty()) first_error = m.text;
    }
    // The first error collected must carry the failing call and its code.
    EXPECT_NE(first_error.find("buffer_queue_get(frames_queue[]) failed: 5"), std::string::npos) << first_error;
  }
  ExpectAllFramesReturned();
  // Only channel 0 met the failure; channel 1 stopped because of it.
  EXPECT_EQ(DebugLog::Instance().Count("buffer_queue_get(frames_queue[]) failed: 5, "), 1u);
}

}  // namespace

// The "segmentation" element fed buffer by buffer through GstHarness: every
// push runs the element's chain function in the test thread, so the element
// messages and files can be checked after each step.

#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "recording_pipeline.h"
#include "test_files.h"

namespace segmentation {
namespace {

using test::ElementMessage;
using test::TempDir;

// 40 ms per frame matches the framerate=25/1 in kH264Caps.
constexpr GstClockTime kFrame = 40 * GST_MSECOND;
// 20 ms is 160 bytes of the 8000-byte-a-second mono mu-law in kMulawCaps.
constexpr GstClockTime kAudioBuffer = 20 * GST_MSECOND;

const char* const kH264Caps = "video/x-h264,framerate=25/1,alignment=nal,stream-format=byte-stream";
const char* const kMulawCaps = "audio/x-mulaw,channels=1,rate=8000";


// With key false the buffer is flagged DELTA_UNIT. Extra flags such as GST_BUFFER_FLAG_HEADER are
// added as well, and the default 0 adds none.
GstBuffer* MakeBuffer(gsize size, guint8 fill, GstClockTime pts, GstClockTime duration, bool key = true,
                      GstBufferFlags extra = GstBufferFlags(0)) {
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, size, nullptr);
  gst_buffer_memset(buffer, 0, fill, size);
  GST_BUFFER_PTS(buffer) = pts;
  GST_BUFFER_DURATION(buffer) = duration;
  if (!key) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
  GST_BUFFER_FLAG_SET(buffer, extra);
  return buffer;
}

// Keeps the messages whose name matches, in the order they arrived.
std::vector<ElementMessage> Named(const std::vector<ElementMessage>& messages, const std::string& name) {
  std::vector<ElementMessage> found;
  for (const auto& message : messages)
    if (message.name == name) found.push_back(message);
  return found;
}

// One element with a bus of its own and a harness per requested pad.
class ElementTest : public ::testing::Test {
 protected:
  // The element gets the name that its messages report as their source.
  void SetUp() override {
    element_ = gst_element_factory_make("segmentation", "segmentation_ch_id_4");
    ASSERT_NE(element_, nullptr) << "plug-in not found: is GST_PLUGIN_PATH set?";
    // Sinks the floating reference, so the unref in TearDown is what frees the element.
    gst_object_ref_sink(element_);
    // A bus of its own lets the collector see every message the element posts during a test.
    bus_ = gst_bus_new();
    gst_element_set_bus(element_, bus_);
    messages_ = std::make_unique<test::MessageCollector>(bus_);
  }

  // The harnesses are torn down before the element goes to NULL. The collector is released before
  // its bus is unreffed.
  void TearDown() override {
    for (GstHarness* harness : harnesses_) gst_harness_teardown(harness);
    harnesses_.clear();
    gst_element_set_state(element_, GST_STATE_NULL);
    messages_.reset();
    gst_object_unref(bus_);
    gst_object_unref(element_);
  }

  // Requests the pad by name. The harness is set playing before its caps are set, so the caps
  // arrive ahead of any buffer pushed later.
  GstHarness* AddPad(const std::string& pad, const std::string& caps) {
    GstHarness* harness = gst_harness_new_with_element(element_, pad.c_str(), nullptr);
    gst_harness_play(harness);
    gst_harness_set_src_caps_str(harness, caps.c_str());
    harnesses_.push_back(harness);
    return harness;
  }

  // Erasing the harness first keeps TearDown from tearing it down a second time.
  void RemovePad(GstHarness* harness) {
    std::erase(harnesses_, harness);
    gst_harness_teardown(harness);
  }

  // The parsed structure becomes a custom downstream event. A structure that does not parse fails
  // the test instead of pushing anything.
  static void Event(GstHarness* harness, const std::string& structure) {
    GstStructure* parsed = gst_structure_new_from_string(structure.c_str());
    ASSERT_NE(parsed, nullptr) << structure;
    gst_harness_push_event(harness, gst_event_new_custom(GST_EVENT_CUSTOM_DOWNSTREAM, parsed));
  }

  // Mount point dir_, recording on with chunks of max_duration seconds.
  void Record(GstHarness* harness, int max_duration) {
    Event(harness, test::StorageChangeEvent(dir_.path()));
    Event(harness, test::RecordEnableEvent(max_duration));
  }

  // Like the media daemon: the same event on every pad, video first.
  void EventAll(const std::string& structure) {
    for (GstHarness* harness : harnesses_) Event(harness, structure);
  }

  // Only messages collected up to this call are seen, so tests call it again after each step.
  std::vector<ElementMessage> Messages(const std::string& name) const {
    return Named(messages_->Snapshot(), name);
  }

  GstElement* element_ = nullptr;
  GstBus* bus_ = nullptr;
  std::unique_ptr<test::MessageCollector> messages_;
  std::vector<GstHarness*> harnesses_;
  TempDir dir_;
};

struct PadCase {
  const char* pad;
  const char* caps;
  bool video;
};

TEST_F(ElementTest, PadNameChoosesStreamAndFileExtension) {
  for (const PadCase& c : {PadCase{"jpeg_7", "image/jpeg,framerate=25/1", true},
                           PadCase{"h264_7", kH264Caps, true},
                           PadCase{"pcm16_7", "audio/x-raw,format=S16LE,channels=1,rate=8000", false},
                           PadCase{"alaw_7", "audio/x-alaw,channels=1,rate=8000", false},
                           PadCase{"mulaw_7", kMulawCaps, false}}) {
    SCOPED_TRACE(c.pad);
    // Each case starts from a fresh element. dir_ is kept, so all cases write into the same
    // directory.
    TearDown();
    SetUp();
    GstHarness* harness = AddPad(c.pad, c.caps);
    Record(harness, 1);
    EXPECT_EQ(gst_harness_push(harness, MakeBuffer(160, 1, 0, kAudioBuffer)), GST_FLOW_OK);
    const auto creates = Messages("create");
    ASSERT_EQ(creates.size(), c.video ? 2u : 1u);
    std::string stamp;
    EXPECT_TRUE(test::IsChunkName(creates[0].Text("file_name"), c.pad, &stamp)) << creates[0].Text("file_name");
    if (c.video) {
      EXPECT_EQ(creates[1].Text("file_name"), creates[0].Text("file_name") + ".index");
    }
    EXPECT_EQ(creates[0].source, "segmentation_ch_id_4");
    // The create message carries exactly these fields, in this order.
    EXPECT_EQ(creates[0].field_names, (std::vector<std::string>{"counter", "create_time", "file_name", "file_path"}));
    EXPECT_EQ(creates[0].Text("file_path"), dir_.path());
    EXPECT_EQ(creates[0].Number("counter"), 0);
  }
}

TEST_F(ElementTest, PadRequestedWithoutNameIsNamedAfterItsTemplate) {
  // No pad template matches "aac_3", so the request fails and returns null.
  EXPECT_EQ(gst_element_request_pad_simple(element_, "aac_3"), nullptr);
  GstPadTemplate* templ = gst_element_get_pad_template(element_, "jpeg_%u");
  // Without a name, each request takes the next free number of the template: jpeg_0, then jpeg_1.
  GstPad* first = gst_element_request_pad(element_, templ, nullptr, nullptr);
  GstPad* second = gst_element_request_pad(element_, templ, nullptr, nullptr);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_STREQ(GST_PAD_NAME(first), "jpeg_0");
  EXPECT_STREQ(GST_PAD_NAME(second), "jpeg_1");
  for (GstPad* pad : {first, second}) {
    gst_element_release_request_pad(element_, pad);
    gst_object_unref(pad);
  }
}

struct AudioCapsCase {
  const char* pad;
  const char* caps;
  gsize bytes_per_second;
};

// Bytes per second are rate × channels × bytes per sample: mu-law 8000 × 1, A-law 8000 × 2, and
// 16-bit PCM 16000 × 2 × 2 = 64000.
TEST_F(ElementTest, AudioCapsGiveExactChunkSizes) {
  for (const AudioCapsCase& c : {AudioCapsCase{"mulaw_4", "audio/x-mulaw,channels=1,rate=8000", 8000},
                                 AudioCapsCase{"alaw_4", "audio/x-alaw,channels=2,rate=8000", 16000},
                                 AudioCapsCase{"pcm16_4", "audio/x-raw,format=S16LE,channels=2,rate=16000", 64000}}) {
    SCOPED_TRACE(c.pad);
    TearDown();
    SetUp();
    GstHarness* harness = AddPad(c.pad, c.caps);
    Record(harness, 1);
    // One fiftieth of a second, 20 ms: for pcm16_4, 64000 / 50 = 1280 bytes.
    const gsize buffer_size = c.bytes_per_second / 50;
    // 60 buffers of 20 ms make 1.2 s. With 1-second chunks, exactly one chunk closes at 1 s, and
    // chunk 1 is then open.
    for (int i = 0; i < 60; ++i)
      ASSERT_EQ(gst_harness_push(harness, MakeBuffer(buffer_size, 0x55, i * kAudioBuffer, kAudioBuffer)), GST_FLOW_OK);
    const auto closes = Messages("close");
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].Number("size"), static_cast<std::int64_t>(c.bytes_per_second));
    EXPECT_EQ(closes[0].Number("duration"), static_cast<std::int64_t>(GST_SECOND));
    EXPECT_EQ(closes[0].Number("record_close"), 0);
    EXPECT_EQ(test::ReadBytes(dir_ / closes[0].Text("file_name")).size(), c.bytes_per_second);
    EXPECT_EQ(Messages("create").back().Number("counter"), 1);
  }
}

// At 30000/1001 fps a frame lasts about 33 366 666 ns, and every 30th frame is a key frame. Frames
// 0 to 59 make 60 × 33 366 666 = 2 001 999 960 ns, at least the 2 s asked for, so key frame 60
// ends the first chunk.
TEST_F(ElementTest, FractionalFrameRateGivesNominalFrameDurations) {
  GstHarness* video = AddPad("h264_4", "video/x-h264,framerate=30000/1001,alignment=nal,stream-format=byte-stream");
  Record(video, 2);
  for (int i = 0; i < 61; ++i)
    ASSERT_EQ(gst_harness_push(video, MakeBuffer(500, 1, i * 33366666ULL, 33366666ULL, i % 30 == 0)), GST_FLOW_OK);
  const auto closes = Messages("close");
  ASSERT_EQ(closes.size(), 2u);
  // The first close reports 1 + 5 × 60 = 301 bytes and the second reports 60 frames of 500 bytes,
  // so the chunk held exactly 60 frames.
  EXPECT_EQ(closes[0].Number("size"), 1 + 5 * 60);
  EXPECT_EQ(closes[1].Number("size"), 500 * 60);
  EXPECT_EQ(closes[1].Number("duration"), 60 * 33366666LL);
  EXPECT_EQ(closes[1].field_names, (std::vector<std::string>{"counter", "duration", "size", "file_name",
                                                             "file_path", "record_close"}));
}

// The video caps give a frame rate of 0, so the video gets no segmentator while the audio, offset
// by 7 ns, records as usual.
TEST_F(ElementTest, ZeroFrameRateIsReportedAndOnlyThatStreamStaysOff) {
  GstHarness* video = AddPad("h264_4", "video/x-h264,framerate=0/1,alignment=nal,stream-format=byte-stream");
  GstHarness* audio = AddPad("mulaw_4", kMulawCaps);
  EventAll(test::StorageChangeEvent(dir_.path()));
  EventAll(test::RecordEnableEvent(2));
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(gst_harness_push(video, MakeBuffer(300, 1, i * kFrame, kFrame, i % 25 == 0)), GST_FLOW_OK);
    ASSERT_EQ(gst_harness_push(audio, MakeBuffer(160, 2, i * kAudioBuffer + 7, kAudioBuffer)), GST_FLOW_OK);
  }
  const auto errors = Messages("error");
  // The error is posted once for the stream, not once for each of the 50 frames.
  ASSERT_EQ(errors.size(), 1u);  // once, not once per buffer
  EXPECT_NE(errors[0].Text("message").find("VideoSegmentator duration_in_frames is zero"), std::string::npos);
  EXPECT_EQ(errors[0].Text("element"), "segmentation_ch_id_4");
  EXPECT_EQ(errors[0].field_names, (std::vector<std::string>{"message", "element"}));
  for (const auto& create : Messages("create")) EXPECT_TRUE(create.Text("file_name").ends_with(".mulaw_4"));
  EXPECT_FALSE(Messages("create").empty());

  // New caps with a usable rate bring the video back.
  gst_harness_push_event(video, gst_event_new_caps(gst_caps_from_string(kH264Caps)));
  // After the new caps, key frames fall at 50 and 75. The chunk begun at 50 is not yet 2 s long at
  // frame 79, so one video chunk is begun.
  for (int i = 50; i < 80; ++i)
    ASSERT_EQ(gst_harness_push(video, MakeBuffer(300, 1, i * kFrame, kFrame, i % 25 == 0)), GST_FLOW_OK);
  EXPECT_EQ(test::Select(messages_->Snapshot(), "segmentation_ch_id_4", ".h264_4").size(), 2u);
}

// A maximum duration of 0 gives neither stream a usable chunk length: two errors for the two pads,
// not one per buffer, and no file at all.
TEST_F(ElementTest, ZeroDurationIsReportedUntilAUsableDurationComes) {
  GstHarness* video = AddPad("h264_4", kH264Caps);
  GstHarness* audio = AddPad("mulaw_4", kMulawCaps);
  EventAll(test::StorageChangeEvent(dir_.path()));
  EventAll(test::RecordEnableEvent(0));
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(gst_harness_push(video, MakeBuffer(300, 1, i * kFrame, kFrame, i % 25 == 0)), GST_FLOW_OK);
    ASSERT_EQ(gst_harness_push(audio, MakeBuffer(160, 2, i * kAudioBuffer + 7, kAudioBuffer)), GST_FLOW_OK);
  }
  EXPECT_EQ(Messages("error").size(), 2u);
  EXPECT_TRUE(Messages("create").empty());
  EXPECT_TRUE(test::ListFiles(dir_.path()).empty());

  EventAll(test::RecordEnableEvent(2));
  for (int i = 30; i < 60; ++i) {
    ASSERT_EQ(gst_harness_push(video, MakeBuffer(300, 1, i * kFrame, kFrame, i % 25 == 0)), GST_FLOW_OK);
    ASSERT_EQ(gst_harness_push(audio, MakeBuffer(160, 2, i * kAudioBuffer + 7, kAudioBuffer)), GST_FLOW_OK);
  }
  // Once the duration is 2 s, the audio begins its chunk at once and the video at key frame 50:
  // one audio file plus the video data and index files.
  EXPECT_EQ(Messages("create").size(), 3u);
}

// A buffer flagged HEADER is not written and does not begin a chunk. The next buffer, key by
// default, begins one.
TEST_F(ElementTest, HeaderBufferIsNotRecorded) {
  GstHarness* video = AddPad("h264_4", kH264Caps);
  Record(video, 2);
  EXPECT_EQ(gst_harness_push(video, MakeBuffer(100, 0xAA, 0, kFrame, true, GST_BUFFER_FLAG_HEADER)), GST_FLOW_OK);
  EXPECT_TRUE(Messages("create").empty());
  EXPECT_EQ(gst_harness_push(video, MakeBuffer(70, 0xBB, kFrame, kFrame)), GST_FLOW_OK);
  Event(video, test::kRecordDisableEvent);
  const auto closes = Messages("close");
  // The index file closes first, so closes[1] is the data file, which holds only the 70 bytes of
  // 0xBB.
  ASSERT_EQ(closes.size(), 2u);
  EXPECT_EQ(test::ReadBytes(dir_ / closes[1].Text("file_name")), test::Bytes(70, 0xBB));
}

// H.264 units as an encoder sends them (start code, NAL header, payload).
const test::Bytes kSps = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1E, 0x95, 0xA8, 0x28, 0x0F};
const test::Bytes kPps = {0, 0, 0, 1, 0x68, 0xCE, 0x38, 0x80};
// The NAL header 0x65 marks an IDR slice and 0x41 a non-IDR slice. The rest of the 64 bytes is
// filled with the frame number, so each frame can be found in the data.
test::Bytes Picture(bool key, int frame) {
  test::Bytes unit = {0, 0, 0, 1, static_cast<guint8>(key ? 0x65 : 0x41), 0x88};
  unit.resize(64, static_cast<guint8>(frame));
  return unit;
}

// The units are concatenated into one buffer that lasts one frame.
GstBuffer* MakeH264Buffer(std::initializer_list<test::Bytes> units, GstClockTime pts, bool key,
                          GstBufferFlags extra = GstBufferFlags(0)) {
  test::Bytes bytes;
  for (const test::Bytes& unit : units) bytes.insert(bytes.end(), unit.begin(), unit.end());
  GstBuffer* buffer = MakeBuffer(bytes.size(), 0, pts, kFrame, key, extra);
  gst_buffer_fill(buffer, 0, bytes.data(), bytes.size());
  return buffer;
}

// How an encoder announces its parameter sets.
enum class Announce { kEveryKeyFrame, kFirstKeyFrame, kHeaderBufferOnce, kHeaderBufferPerSetOnce };

// Every chunk is decodable on its own: whatever way the encoder announces
// its parameter sets, a chunk begins with them and then a key frame. With a
// key frame every 10 frames and chunks of 25, a chunk runs on to the next
// key frame and the next one is shorter by as much: the chunks begin at the
// first key frames at or after 0, 25, 50, 75 and 100, and no frame is lost.
TEST_F(ElementTest, EveryChunkBeginsWithTheParameterSetsAndAKeyFrame) {
  const struct {
    const char* name;
    Announce announce;
  } cases[] = {{"in front of every key frame", Announce::kEveryKeyFrame},
               {"in front of the first key frame only", Announce::kFirstKeyFrame},
               {"in one header buffer, once", Announce::kHeaderBufferOnce},
               {"in a header buffer per set, once", Announce::kHeaderBufferPerSetOnce}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    GstHarness* video = AddPad("h264_4", kH264Caps);
    Record(video, 1);
    // Header buffers carry pts 0 and come before any frame, so the parameter sets reach the
    // element out of band.
    if (c.announce == Announce::kHeaderBufferOnce) {
      gst_harness_push(video, MakeH264Buffer({kSps, kPps}, 0, true, GST_BUFFER_FLAG_HEADER));
    } else if (c.announce == Announce::kHeaderBufferPerSetOnce) {
      gst_harness_push(video, MakeH264Buffer({kSps}, 0, true, GST_BUFFER_FLAG_HEADER));
      gst_harness_push(video, MakeH264Buffer({kPps}, 0, true, GST_BUFFER_FLAG_HEADER));
    }
    constexpr int kFrames = 130;
    for (int frame = 0; frame < kFrames; ++frame) {
      const bool key = frame % 10 == 0;
      // Parameter sets travel in band in front of every key frame, or only in front of frame 0,
      // depending on the case.
      const bool in_band = key && (c.announce == Announce::kEveryKeyFrame ||
                                   (c.announce == Announce::kFirstKeyFrame && frame == 0));
      GstBuffer* buffer = in_band ? MakeH264Buffer({kSps, kPps, Picture(key, frame)}, frame * kFrame, key)
                                  : MakeH264Buffer({Picture(key, frame)}, frame * kFrame, key);
      ASSERT_EQ(gst_harness_push(video, buffer), GST_FLOW_OK);
    }
    Event(video, test::kRecordDisableEvent);

    // frames counts the frames in the files seen so far. It is the number of the frame expected to
    // open the next data file, since no frame may be lost between chunks.
    std::vector<int> first_frames;
    int frames = 0;
    for (const auto& create : Messages("create")) {
      const std::string name = create.Text("file_name");
      if (name.ends_with(".index")) continue;
      SCOPED_TRACE(name);
      const test::Bytes data = test::ReadBytes(dir_ / name);
      const auto records = test::ReadIndex(dir_ / (name + ".index"));
      ASSERT_GE(records.size(), 1u);
      test::Bytes start = kSps;
      start.insert(start.end(), kPps.begin(), kPps.end());
      const test::Bytes key = Picture(true, frames);
      start.insert(start.end(), key.begin(), key.end());
      ASSERT_GE(data.size(), start.size());
      EXPECT_TRUE(std::equal(start.begin(), start.end(), data.begin())) << "not parameter sets and a key frame";
      EXPECT_EQ(records[0].key, 1);
      // The first frame's index record spans the parameter sets and the key picture, so the second
      // record begins right after them. With a single record, the data file holds nothing more.
      EXPECT_EQ(records.size() > 1 ? records[1].offset : data.size(), start.size());
      first_frames.push_back(frames);
      // The index has one record per frame.
      frames += static_cast<int>(records.size());
    }
    EXPECT_EQ(first_frames, (std::vector<int>{0, 30, 50, 80, 100}));
    EXPECT_EQ(frames, kFrames);
  }
}

// Each event here lacks a field, has a field of the wrong type, or has an unknown name. The
// element ignores it, keeps recording and closes nothing.
TEST_F(ElementTest, EventsMissingTheirFieldsChangeNothing) {
  TempDir other;
  GstHarness* video = AddPad("h264_4", kH264Caps);
  int frame = 0;
  auto push = [&] {
    const int n = frame++;
    return gst_harness_push(video, MakeBuffer(100, 1, n * kFrame, kFrame, n % 25 == 0));
  };

  // Without slot_mount_path there is no mount point, so the 25 frames that follow make no file.
  Event(video, "storage_change, slot_id=(int)0");
  Event(video, test::RecordEnableEvent(60));
  for (int i = 0; i < 25; ++i) ASSERT_EQ(push(), GST_FLOW_OK);
  EXPECT_TRUE(Messages("create").empty());

  // The chunk begins with the key frame that comes next.
  Event(video, test::StorageChangeEvent(dir_.path()));
  // Frame 25 is a key frame (25 % 25 == 0), so it begins the chunk: a data file and its index.
  ASSERT_EQ(push(), GST_FLOW_OK);
  ASSERT_EQ(Messages("create").size(), 2u);

  for (const char* broken : {"storage_change_if, slot_id=(int)1, slot_mount_path=(string)/elsewhere",
                             "storage_clear_if, slot_id=(int)1", "record_state_enable, max_duration=(int)1",
                             "record_state_enable, state_enable=(int)1", "record_state_enable",
                             "storage_change, slot_mount_path=(int)5", "some_other_event, state_enable=(int)0"}) {
    Event(video, broken);
    // Seven events and seven pushes, frames 26 to 32.
    ASSERT_EQ(push(), GST_FLOW_OK);
  }
  EXPECT_TRUE(Messages("close").empty());
  EXPECT_EQ(Messages("create").size(), 2u);
  Event(video, "storage_clear");
  ASSERT_EQ(Messages("close").size(), 2u);
  // Frames 25 to 32 make 8 index records.
  EXPECT_EQ(test::ReadIndex(dir_ / Messages("close")[0].Text("file_name")).size(), 8u);
}

TEST_F(ElementTest, RecordStateOtherThanOneSwitchesRecordingOff) {
  GstHarness* video = AddPad("h264_4", kH264Caps);
  Record(video, 60);
  ASSERT_EQ(gst_harness_push(video, MakeBuffer(100, 1, 0, kFrame)), GST_FLOW_OK);
  // Any state_enable other than 1 switches recording off. The index closes before its data file,
  // and both report record_close 1.
  Event(video, "record_state_enable, state_enable=(int)2");
  const auto closes = Messages("close");
  ASSERT_EQ(closes.size(), 2u);
  EXPECT_TRUE(closes[0].Text("file_name").ends_with(".index"));
  for (const auto& close : closes) EXPECT_EQ(close.Number("record_close"), 1);
  ASSERT_EQ(gst_harness_push(video, MakeBuffer(100, 1, kFrame, kFrame)), GST_FLOW_OK);
  // No new file is created after recording is off.
  EXPECT_EQ(Messages("create").size(), 2u);
}

// Audio pts are offset by 7 ns from the video's. The video and audio pads each receive every
// event.
TEST_F(ElementTest, MountPointChangesReachBothPadsOnce) {
  TempDir second;
  GstHarness* video = AddPad("h264_4", kH264Caps);
  GstHarness* audio = AddPad("mulaw_4", kMulawCaps);
  int i = 0;
  auto push_both = [&] {
    ASSERT_EQ(gst_harness_push(video, MakeBuffer(100, 1, i * kFrame, kFrame, i % 25 == 0)), GST_FLOW_OK);
    ASSERT_EQ(gst_harness_push(audio, MakeBuffer(320, 2, i * kFrame + 7, kFrame)), GST_FLOW_OK);
    ++i;
  };
  EventAll(test::StorageChangeEvent(dir_.path()));
  EventAll(test::RecordEnableEvent(60));
  for (int n = 0; n < 3; ++n) push_both();
  // The three creates are the video data and index files and the audio file.
  ASSERT_EQ(Messages("create").size(), 3u);

  // The same path again changes nothing visible.
  EventAll(test::StorageChangeEvent(dir_.path()));
  push_both();
  EXPECT_TRUE(Messages("close").empty());

  // A test path that is not the current mount point changes nothing.
  EventAll("storage_change_if, slot_id=(int)2, slot_mount_path_test=(string)/nowhere, slot_mount_path=(string)/x");
  push_both();
  EXPECT_TRUE(Messages("close").empty());

  // Applied on both pads: the first closes every file (record_close 1), the
  // second finds the new mount point in place.
  EventAll("storage_change_if, slot_id=(int)1, slot_mount_path_test=(string)\"" + dir_.path() +
           "\", slot_mount_path=(string)\"" + second.path() + "\"");
  const auto closes = Messages("close");
  ASSERT_EQ(closes.size(), 3u);
  for (const auto& close : closes) {
    EXPECT_EQ(close.Number("record_close"), 1);
    EXPECT_EQ(close.Text("file_path"), dir_.path());
  }
  while (i % 25 != 0) push_both();  // video waits for its key frame
  push_both();
  const auto creates = Messages("create");
  ASSERT_EQ(creates.size(), 6u);
  // The three new files are on the second mount point, and their chunk counter starts again at 0.
  for (std::size_t n = 3; n < creates.size(); ++n) {
    EXPECT_EQ(creates[n].Text("file_path"), second.path());
    EXPECT_EQ(creates[n].Number("counter"), 0);
  }
  // Clearing on the second mount point closes its three files, six closes in all.
  EventAll("storage_clear_if, slot_mount_path_test=(string)\"" + second.path() + "\"");
  EXPECT_EQ(Messages("close").size(), 6u);
}

// After storage_clear, new caps do not restore the cleared mount point, so the next buffer creates
// no file.
TEST_F(ElementTest, CapsAfterClearDoNotBringBackTheOldMountPoint) {
  GstHarness* audio = AddPad("mulaw_4", kMulawCaps);
  Record(audio, 60);
  ASSERT_EQ(gst_harness_push(audio, MakeBuffer(160, 1, 0, kAudioBuffer)), GST_FLOW_OK);
  Event(audio, "storage_clear");
  ASSERT_EQ(Messages("close").size(), 1u);
  gst_harness_push_event(audio, gst_event_new_caps(gst_caps_from_string("audio/x-mulaw,channels=2,rate=8000")));
  ASSERT_EQ(gst_harness_push(audio, MakeBuffer(160, 1, kAudioBuffer, kAudioBuffer)), GST_FLOW_OK);
  EXPECT_EQ(Messages("create").size(), 1u);
}

TEST_F(ElementTest, UnwritableMountPointIsReportedNotRecorded) {
  // A regular file stands where the mount point should be, so no chunk can be opened under it.
  const std::string file = dir_ / "not-a-directory";
  std::ofstream(file) << "x";
  GstHarness* video = AddPad("h264_4", kH264Caps);
  Event(video, test::StorageChangeEvent(file));
  Event(video, test::RecordEnableEvent(60));
  // 25 frames per second: one failed chunk per second of video, not one per frame.
  for (int i = 0; i < 30; ++i) ASSERT_EQ(gst_harness_push(video, MakeBuffer(100, 1, i * kFrame, kFrame)), GST_FLOW_OK);
  const auto errors = Messages("error");
  ASSERT_EQ(errors.size(), 2u);
  // The error names the path that could not be opened, beginning with the mount point and a slash.
  EXPECT_NE(errors[0].Text("message").find("Can't open " + file + "/"), std::string::npos);
  EXPECT_TRUE(Messages("create").empty());
  EXPECT_TRUE(Messages("close").empty());
}

TEST_F(ElementTest, FullMediumClosesWithWhatWasWritten) {
  GstHarness* audio = AddPad("mulaw_4", kMulawCaps);
  Record(audio, 60);
  {
    // With files limited to 1000 bytes, six 160-byte buffers (960 bytes) fit and a seventh (1120)
    // does not.
    test::FileSizeLimit limit(1000);
    for (int i = 0; i < 8; ++i)
      ASSERT_EQ(gst_harness_push(audio, MakeBuffer(160, 1, i * kAudioBuffer, kAudioBuffer)), GST_FLOW_OK);
    Event(audio, test::kRecordDisableEvent);  // audio is written at the latest here
  }
  ASSERT_EQ(Messages("error").size(), 1u);
  const auto closes = Messages("close");
  ASSERT_EQ(closes.size(), 1u);
  // The close reports six buffers of 20 ms: 960 bytes and 120 ms.
  EXPECT_EQ(closes[0].Number("size"), 960);  // the six buffers that fitted whole
  EXPECT_EQ(closes[0].Number("duration"), static_cast<std::int64_t>(6 * kAudioBuffer));
  EXPECT_EQ(test::ReadBytes(dir_ / closes[0].Text("file_name")).size(), 960u);
}

// Once the video pad is released, the audio no longer waits for a video key frame and begins its
// file on the first buffer.
TEST_F(ElementTest, ReleasedVideoPadDoesNotHoldAudioBack) {
  GstHarness* video = AddPad("h264_4", kH264Caps);
  GstHarness* audio = AddPad("mulaw_4", kMulawCaps);
  RemovePad(video);
  Record(audio, 60);
  ASSERT_EQ(gst_harness_push(audio, MakeBuffer(160, 1, 0, kAudioBuffer)), GST_FLOW_OK);
  ASSERT_EQ(Messages("create").size(), 1u);
  EXPECT_TRUE(Messages("create")[0].Text("file_name").ends_with(".mulaw_4"));
}

TEST_F(ElementTest, RecordsAgainAfterGoingToNull) {
  GstHarness* audio = AddPad("mulaw_4", kMulawCaps);
  Record(audio, 60);
  ASSERT_EQ(gst_harness_push(audio, MakeBuffer(160, 1, 0, kAudioBuffer)), GST_FLOW_OK);
  // Going to READY closes the open chunk and reports record_close 1.
  ASSERT_EQ(gst_element_set_state(element_, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
  ASSERT_EQ(Messages("close").size(), 1u);
  EXPECT_EQ(Messages("close")[0].Number("record_close"), 1);
  ASSERT_EQ(gst_element_set_state(element_, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);

  // After NULL the harness is set playing again and its caps are sent again before any buffer.
  gst_harness_play(audio);
  gst_harness_set_src_caps_str(audio, kMulawCaps);
  ASSERT_EQ(gst_harness_push(audio, MakeBuffer(160, 1, 0, kAudioBuffer)), GST_FLOW_OK);
  EXPECT_EQ(Messages("create").size(), 1u);  // no recording state survived NULL
  Record(audio, 60);
  // Once recording is enabled again, the next buffer begins a new audio file.
  ASSERT_EQ(gst_harness_push(audio, MakeBuffer(160, 1, kAudioBuffer, kAudioBuffer)), GST_FLOW_OK);
  const auto creates = Messages("create");
  ASSERT_EQ(creates.size(), 2u);
  EXPECT_TRUE(creates[1].Text("file_name").ends_with(".mulaw_4"));
}

}  // namespace
}  // namespace segmentation

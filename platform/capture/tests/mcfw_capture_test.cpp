// The capture framework stand-in: capture thread, queues, frames and faults.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "mcfw/capture.h"
#include "mcfw/standin.h"
#include "mcfw/vidframe.h"

namespace {

using Clock = std::chrono::steady_clock;

class GstEnvironment : public testing::Environment {
 public:
  void SetUp() override { gst_init(nullptr, nullptr); }
};
const auto* const gst_environment = testing::AddGlobalTestEnvironment(new GstEnvironment);

const char* const kStandinVariables[] = {"MCFW_STANDIN_FAIL", "MCFW_STANDIN_QUEUE_FAIL_AFTER", "MCFW_STANDIN_STALL",
                                         "MCFW_STANDIN_TS_START_MS", "MCFW_STANDIN_FRAME_SIZE", "MCFW_STANDIN_BUFFERS"};

// A frame object built from a taken descriptor; its end hands the frame back.
struct FrameRef {
  GstMcfwVidFrame* frame = nullptr;
  explicit FrameRef(const McfwFrameDesc& desc, CaptureContext* ctx) {
    gpointer block = g_slice_alloc(MCFW_VID_FRAME_SIZE);
    g_atomic_int_inc(&full_framebuf_count);
    frame = gst_mcfw_vid_frame_init(block, MCFW_FRAME_KIND_NV12, ctx, &desc);
    if (frame == nullptr) g_slice_free1(MCFW_VID_FRAME_SIZE, block);
  }
  FrameRef(FrameRef&& other) noexcept : frame(other.frame) { other.frame = nullptr; }
  FrameRef(const FrameRef&) = delete;
  ~FrameRef() {
    if (frame != nullptr) mcfw_vid_frame_memory_notify(frame);
  }
};

// Runs the capture for the channels given, with the environment given.
class CaptureRun : public testing::Test {
 protected:
  void TearDown() override {
    Stop();
    for (const char* name : kStandinVariables) g_unsetenv(name);
  }

  void Configure(unsigned channel, int framerate, bool pal = true) {
    ctx_.channel[channel] = CaptureChannelConfig{MCFW_CHANNEL_MODE_CAPTURE, framerate, pal ? 1 : 0, 1};
  }

  void Start() {
    g_atomic_int_set(&ctx_.stop, 0);
    ASSERT_EQ(capture_thr_init(&ctx_), 0);
    ASSERT_EQ(capture_thr_create(&ctx_), 0);
    ASSERT_EQ(capture_thr_start(), 0);
    thread_ = g_thread_new("capture_worker", capture_thr, &ctx_);
  }

  void Stop() {
    if (thread_ == nullptr) return;
    g_atomic_int_set(&ctx_.stop, 1);
    capture_thr_stop();
    g_thread_join(thread_);
    thread_ = nullptr;
    capture_thr_delete();
  }

  // Takes the next frame of `channel`, waiting at most timeout_ms.
  int Take(unsigned channel, McfwFrameDesc* desc, int timeout_ms = 500) {
    return buffer_queue_get(&frames_queue[channel], desc, timeout_ms);
  }

  CaptureContext ctx_{};
  GThread* thread_ = nullptr;
};

TEST_F(CaptureRun, DeliversMovingNumberedFramesAtTheConfiguredRate) {
  Configure(0, 50);
  Start();
  const auto begin = Clock::now();
  std::vector<McfwFrameDesc> taken;
  std::vector<std::uint8_t> previous;
  while (Clock::now() - begin < std::chrono::milliseconds(600)) {
    McfwFrameDesc desc{};
    ASSERT_EQ(Take(0, &desc), 0);
    FrameRef frame(desc, &ctx_);
    ASSERT_NE(frame.frame, nullptr);
    const auto* data = static_cast<const std::uint8_t*>(desc.data);
    EXPECT_EQ(mcfw_standin_frame_number(data), desc.frame_number);
    std::vector<std::uint8_t> expected(std::size_t(desc.width) * desc.height * 3 / 2);
    mcfw_standin_draw_frame(expected.data(), desc.width, desc.height, 0, desc.frame_number);
    EXPECT_EQ(0, memcmp(expected.data(), data, expected.size()));
    if (!previous.empty()) {
      EXPECT_NE(previous, expected) << "the picture must change every frame";
    }
    previous = std::move(expected);
    taken.push_back(desc);
  }
  // 50 frames a second for 0.6 s, give or take scheduling.
  EXPECT_GE(taken.size(), 27u);
  EXPECT_LE(taken.size(), 33u);
  for (std::size_t i = 1; i < taken.size(); ++i) {
    EXPECT_EQ(taken[i].frame_number, taken[i - 1].frame_number + 1);
    EXPECT_EQ(taken[i].timestamp_ms - taken[i - 1].timestamp_ms, 20u);
  }
  EXPECT_EQ(taken[0].width, 720u);
  EXPECT_EQ(taken[0].height, 576u);
}

TEST_F(CaptureRun, NtscAndOverriddenFrameSizes) {
  Configure(0, 25, /*pal=*/false);
  Start();
  McfwFrameDesc desc{};
  ASSERT_EQ(Take(0, &desc), 0);
  FrameRef ntsc(desc, &ctx_);
  EXPECT_EQ(desc.height, 480u);
  Stop();

  g_setenv("MCFW_STANDIN_FRAME_SIZE", "320x30", TRUE);
  Start();
  ASSERT_EQ(Take(0, &desc), 0);
  FrameRef small(desc, &ctx_);
  EXPECT_EQ(desc.width, 320u);
  EXPECT_EQ(desc.height, 30u);
}

TEST_F(CaptureRun, QueueOfAnIdleChannelTimesOut) {
  Configure(0, 25);
  Start();
  McfwFrameDesc desc{};
  const auto begin = Clock::now();
  EXPECT_EQ(Take(1, &desc, 60), MCFW_QUEUE_TIMEOUT);
  EXPECT_GE(Clock::now() - begin, std::chrono::milliseconds(55));
  EXPECT_EQ(buffer_queue_get_level(&frames_queue[1]), 0);
}

TEST_F(CaptureRun, FramesReturnToThePoolAndOutliveTheCapture) {
  g_setenv("MCFW_STANDIN_BUFFERS", "3", TRUE);
  Configure(0, 50);
  Start();
  std::vector<FrameRef> held;
  for (int i = 0; i < 3; ++i) {
    McfwFrameDesc desc{};
    ASSERT_EQ(Take(0, &desc), 0);
    held.emplace_back(desc, &ctx_);
  }
  EXPECT_EQ(mcfw_standin_frames_out(), 3);
  EXPECT_EQ(g_atomic_int_get(&full_framebuf_count), 3);
  // Every frame of the pool is held: the capture drops instead of blocking.
  McfwFrameDesc desc{};
  EXPECT_EQ(Take(0, &desc, 100), MCFW_QUEUE_TIMEOUT);
  EXPECT_GT(mcfw_standin_frames_dropped(0), 0u);

  held.pop_back();
  ASSERT_EQ(Take(0, &desc), 0);
  held.emplace_back(desc, &ctx_);

  Stop();  // frames still held keep their memory
  const auto* data = static_cast<const std::uint8_t*>(desc.data);
  EXPECT_EQ(mcfw_standin_frame_number(data), desc.frame_number);
  held.clear();
  EXPECT_EQ(mcfw_standin_frames_out(), 0);
  EXPECT_EQ(g_atomic_int_get(&full_framebuf_count), 0);
}

TEST_F(CaptureRun, FrameObjectRefusesUnknownDescriptors) {
  McfwFrameDesc bogus{};
  std::uint8_t pixels[16] = {};
  bogus.data = pixels;
  gpointer block = g_slice_alloc(MCFW_VID_FRAME_SIZE);
  EXPECT_EQ(gst_mcfw_vid_frame_init(block, MCFW_FRAME_KIND_NV12, &ctx_, &bogus), nullptr);
  g_slice_free1(MCFW_VID_FRAME_SIZE, block);
}

TEST_F(CaptureRun, InjectedCallFailures) {
  const std::map<std::string, int (*)(CaptureContext*)> calls = {
      {"create", [](CaptureContext* c) { return capture_thr_create(c); }},
      {"start",
       [](CaptureContext* c) {
         const int rc = capture_thr_create(c);
         return rc != 0 ? rc : capture_thr_start();
       }},
      {"stop",
       [](CaptureContext* c) {
         capture_thr_create(c);
         capture_thr_start();
         return capture_thr_stop();
       }},
  };
  Configure(0, 25);
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    g_setenv("MCFW_STANDIN_FAIL", name.c_str(), TRUE);
    EXPECT_NE(call(&ctx_), 0);
    EXPECT_EQ(capture_thr_delete(), 0);
  }
}

TEST_F(CaptureRun, InjectedQueueFailure) {
  g_setenv("MCFW_STANDIN_QUEUE_FAIL_AFTER", "3", TRUE);
  Configure(0, 50);
  Start();
  McfwFrameDesc desc{};
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(Take(0, &desc), 0);
    FrameRef frame(desc, &ctx_);
  }
  EXPECT_EQ(Take(0, &desc), EIO);
}

TEST_F(CaptureRun, InjectedStallHoldsFramesBack) {
  g_setenv("MCFW_STANDIN_STALL", "2:300", TRUE);
  Configure(0, 50);
  Start();
  McfwFrameDesc desc{};
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(Take(0, &desc), 0);
    FrameRef frame(desc, &ctx_);
  }
  EXPECT_EQ(Take(0, &desc, 150), MCFW_QUEUE_TIMEOUT);
  const std::uint32_t before = desc.timestamp_ms;
  ASSERT_EQ(Take(0, &desc), 0);
  FrameRef frame(desc, &ctx_);
  EXPECT_GE(desc.timestamp_ms - before, 280u);
}

TEST_F(CaptureRun, CaptureTimeWrapsAt32Bits) {
  g_setenv("MCFW_STANDIN_TS_START_MS", std::to_string(0xFFFFFFFFull - 50).c_str(), TRUE);
  Configure(0, 50);
  Start();
  std::vector<std::uint32_t> times;
  for (int i = 0; i < 6; ++i) {
    McfwFrameDesc desc{};
    ASSERT_EQ(Take(0, &desc), 0);
    FrameRef frame(desc, &ctx_);
    times.push_back(desc.timestamp_ms);
  }
  EXPECT_EQ(times.front(), 0xFFFFFFFFu - 50);
  EXPECT_LT(times.back(), 100u);
  for (std::size_t i = 1; i < times.size(); ++i) EXPECT_EQ(std::uint32_t(times[i] - times[i - 1]), 20u);
}

TEST_F(CaptureRun, TwoChannelsCarryTheirOwnPictures) {
  Configure(0, 25);
  Configure(1, 25);
  Start();
  for (unsigned channel : {0u, 1u}) {
    McfwFrameDesc desc{};
    ASSERT_EQ(Take(channel, &desc), 0);
    FrameRef frame(desc, &ctx_);
    EXPECT_EQ(desc.channel, channel);
    std::vector<std::uint8_t> expected(std::size_t(desc.width) * desc.height * 3 / 2);
    mcfw_standin_draw_frame(expected.data(), desc.width, desc.height, channel, desc.frame_number);
    EXPECT_EQ(0, memcmp(expected.data(), desc.data, expected.size()));
  }
}

TEST(FrameMeta, DescribesTheFrameAndSurvivesBufferCopies) {
  McfwFrameDesc desc{};
  desc.channel = 1;
  desc.frame_number = 42;
  desc.timestamp_ms = 123456;
  desc.width = 720;
  desc.height = 576;
  GstBuffer* buffer = gst_buffer_new();
  ASSERT_NE(gst_buffer_add_mcfw_vid_frame_meta(buffer, MCFW_FRAME_KIND_NV12, &desc), nullptr);
  GstBuffer* copy = gst_buffer_copy(buffer);
  for (GstBuffer* b : {buffer, copy}) {
    const GstMcfwVidFrameMeta* meta = gst_buffer_get_mcfw_vid_frame_meta(b);
    ASSERT_NE(meta, nullptr);
    EXPECT_EQ(meta->kind, MCFW_FRAME_KIND_NV12);
    EXPECT_EQ(meta->channel, 1u);
    EXPECT_EQ(meta->frame_number, 42u);
    EXPECT_EQ(meta->timestamp_ms, 123456u);
    EXPECT_EQ(meta->width, 720u);
    EXPECT_EQ(meta->height, 576u);
  }
  EXPECT_EQ(g_type_from_name("GstMcfwVidFrameMetaAPI"), GST_MCFW_VID_FRAME_META_API_TYPE);
  gst_buffer_unref(copy);
  gst_buffer_unref(buffer);
}

}  // namespace

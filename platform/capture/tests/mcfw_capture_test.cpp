// The capture framework stand-in: capture thread, queues, frames and faults.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/wait.h"
#include "mcfw/capture.h"
#include "mcfw/standin.h"
#include "mcfw/vidframe.h"

namespace {

using Clock = std::chrono::steady_clock;

// The monotonic clock in milliseconds, the clock the capture stamps frames with.
std::uint32_t NowMs() { return std::uint32_t(g_get_monotonic_time() / 1000); }

class GstEnvironment : public testing::Environment {
 public:
  void SetUp() override { gst_init(nullptr, nullptr); }
};
const auto* const gst_environment = testing::AddGlobalTestEnvironment(new GstEnvironment);

const char* const kStandinVariables[] = {"MCFW_STANDIN_FAIL", "MCFW_STANDIN_QUEUE_FAIL_AFTER", "MCFW_STANDIN_STALL",
                                         "MCFW_STANDIN_TS_START_MS", "MCFW_STANDIN_FRAME_SIZE", "MCFW_STANDIN_BUFFERS",
                                         "MCFW_STANDIN_HOLD"};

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
    thread_ = std::thread([this] { capture_thr(&ctx_); });
  }

  void Stop() {
    if (!thread_.joinable()) return;
    g_atomic_int_set(&ctx_.stop, 1);
    capture_thr_stop();
    thread_.join();
    capture_thr_delete();
  }

  // Takes the next frame of `channel`, waiting at most timeout_ms.
  int Take(unsigned channel, McfwFrameDesc* desc, int timeout_ms = 500) {
    return buffer_queue_get(&frames_queue[channel], desc, timeout_ms);
  }

  CaptureContext ctx_{};
  std::thread thread_;
};

// Frames taken one after another are numbered and stamped on one grid: a
// number step of n is a capture-time step of n frame periods, whether the
// frames between were dropped by a late consumer or skipped by a late capture
// thread. Returns the frames that were missed.
std::uint32_t ExpectOnTheFrameGrid(const std::vector<McfwFrameDesc>& taken, std::uint32_t period_ms) {
  std::uint32_t missed = 0;
  for (std::size_t i = 1; i < taken.size(); ++i) {
    const std::uint32_t steps = taken[i].frame_number - taken[i - 1].frame_number;
    EXPECT_GE(steps, 1u) << "frame " << i;
    EXPECT_EQ(std::uint32_t(taken[i].timestamp_ms - taken[i - 1].timestamp_ms), steps * period_ms) << "frame " << i;
    missed += steps - 1;
  }
  return missed;
}

TEST_F(CaptureRun, DeliversMovingNumberedFramesAtTheConfiguredRate) {
  constexpr std::uint32_t kPoolFrames = 4;
  g_setenv("MCFW_STANDIN_BUFFERS", std::to_string(kPoolFrames).c_str(), TRUE);
  Configure(0, 50);
  const std::uint32_t started_ms = NowMs();
  Start();
  const auto begin = Clock::now();
  std::vector<McfwFrameDesc> taken;
  std::vector<std::uint8_t> previous;
  // Checking a frame takes a while; on a busy machine the capture runs ahead
  // and drops frames the test is too slow to take, so the rate is read from
  // the numbers and capture times, not from how many frames the test got.
  std::uint32_t last_taken_ms = started_ms;
  while (taken.size() < 2 || Clock::now() - begin < std::chrono::milliseconds(1200)) {
    McfwFrameDesc desc{};
    ASSERT_EQ(Take(0, &desc), 0);
    last_taken_ms = NowMs();
    EXPECT_LE(desc.timestamp_ms, last_taken_ms) << "a frame is never stamped ahead of the clock";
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
  ASSERT_GE(taken.size(), 2u);
  // 50 frames a second: frame n is stamped n * 20 ms after the capture
  // started, on the monotonic clock.
  const std::uint32_t first_due_ms = taken[0].timestamp_ms - 20 * taken[0].frame_number;
  EXPECT_GE(first_due_ms, started_ms);
  EXPECT_LE(first_due_ms, last_taken_ms);
  const std::uint32_t missed = ExpectOnTheFrameGrid(taken, 20);
  EXPECT_LE(missed, mcfw_standin_frames_dropped(0)) << "every frame the test did not get was dropped";
  const std::uint32_t ran_ms = last_taken_ms - first_due_ms;
  const std::uint32_t last = taken.back().frame_number;
  EXPECT_LE(last * 20, ran_ms) << "no frame ahead of its time";

  // The capture runs on the clock, not on its consumer's demand: while the
  // consumer takes nothing it captures on, and its queue keeps the newest
  // frames, recycling the oldest. After two pools' worth of frames captured
  // meanwhile, the consumer's next frame is one of the last pool's worth,
  // more than a pool's worth newer than its last.
  const std::uint32_t dropped = mcfw_standin_frames_dropped(0);
  const std::uint32_t captured = mcfw_standin_frames_captured(0);
  ASSERT_TRUE(WaitUntil([&] { return mcfw_standin_frames_captured(0) >= captured + 2 * kPoolFrames; }));
  EXPECT_LE(buffer_queue_get_level(&frames_queue[0]), int(kPoolFrames));
  McfwFrameDesc next{};
  ASSERT_EQ(Take(0, &next), 0);
  FrameRef next_frame(next, &ctx_);
  EXPECT_GT(next.frame_number, last + kPoolFrames) << "a backlog of frames queued while the consumer was away";
  EXPECT_GE(mcfw_standin_frames_dropped(0) - dropped, kPoolFrames) << "the frames it did not take were dropped";
  ExpectOnTheFrameGrid({taken.back(), next}, 20);
  Stop();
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
  EXPECT_TRUE(WaitUntil([] { return mcfw_standin_frames_dropped(0) > 0; }, std::chrono::seconds(5)));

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
  // Long enough that the wait below falls inside it on a busy machine too.
  constexpr std::uint32_t kStallMs = 1500;
  g_setenv("MCFW_STANDIN_STALL", ("2:" + std::to_string(kStallMs)).c_str(), TRUE);
  Configure(0, 50);
  Start();
  McfwFrameDesc desc{};
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(Take(0, &desc), 0);
    FrameRef frame(desc, &ctx_);
  }
  EXPECT_EQ(Take(0, &desc, 150), MCFW_QUEUE_TIMEOUT);
  const std::uint32_t before = desc.timestamp_ms;
  ASSERT_EQ(Take(0, &desc, 2 * kStallMs), 0);
  FrameRef frame(desc, &ctx_);
  EXPECT_GE(desc.timestamp_ms - before, kStallMs - 20);
}

TEST_F(CaptureRun, HoldFileKeepsFramesBackUntilItGoes) {
  const std::string hold = testing::TempDir() + "mcfw-hold-" + std::to_string(getpid());
  std::fclose(std::fopen(hold.c_str(), "w"));
  g_setenv("MCFW_STANDIN_HOLD", hold.c_str(), TRUE);
  Configure(0, 50);
  Start();
  McfwFrameDesc desc{};
  // Frames are due every 20 ms: none comes in many periods while held.
  EXPECT_EQ(Take(0, &desc, 400), MCFW_QUEUE_TIMEOUT);
  std::remove(hold.c_str());
  ASSERT_EQ(Take(0, &desc, 5000), 0);
  FrameRef frame(desc, &ctx_);
}

// Holds the thread that receives SIGUSR1 for `hold_ms` (inside the handler,
// where only async-signal-safe calls are made).
class ThreadHold {
 public:
  explicit ThreadHold(long hold_ms) {
    hold_ms_ = hold_ms;
    struct sigaction action {};
    action.sa_handler = [](int) {
      const int saved_errno = errno;
      held_.store(true);
      timespec pause{hold_ms_ / 1000, (hold_ms_ % 1000) * 1000000};
      while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
      }
      errno = saved_errno;
    };
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, &previous_);
  }
  ~ThreadHold() { sigaction(SIGUSR1, &previous_, nullptr); }
  ThreadHold(const ThreadHold&) = delete;
  ThreadHold& operator=(const ThreadHold&) = delete;

  // Stops `thread` in the handler; returns once it is held.
  void Hold(std::thread& thread) {
    held_.store(false);
    pthread_kill(thread.native_handle(), SIGUSR1);
    while (!held_.load()) std::this_thread::yield();
  }

 private:
  static inline std::atomic<bool> held_{false};
  static inline long hold_ms_ = 0;
  struct sigaction previous_ {};
};

TEST_F(CaptureRun, ThreadFarBehindSkipsFramesAndTheirNumbers) {
  Configure(0, 50);
  Start();
  McfwFrameDesc desc{};
  ASSERT_EQ(Take(0, &desc), 0);
  FrameRef first(desc, &ctx_);
  std::vector<McfwFrameDesc> taken{desc};
  const std::uint32_t dropped_before = mcfw_standin_frames_dropped(0);
  ThreadHold hold(400);
  hold.Hold(thread_);
  // Frames queued before the hold, then the first one captured after it.
  const std::uint32_t released_ms = NowMs() + 400;
  while (taken.back().timestamp_ms < released_ms - 20) {
    ASSERT_EQ(Take(0, &desc, 2000), 0);
    FrameRef frame(desc, &ctx_);
    taken.push_back(desc);
  }
  // More than a quarter second behind: the missed frames are skipped, not
  // captured late, and their numbers go with them.
  EXPECT_GE(ExpectOnTheFrameGrid(taken, 20), 250u / 20);
  EXPECT_GE(mcfw_standin_frames_dropped(0) - dropped_before, 250u / 20);
}

TEST_F(CaptureRun, CaptureTimeWrapsAt32Bits) {
  constexpr std::uint32_t kStartMs = 0xFFFFFFFFu - 50;
  g_setenv("MCFW_STANDIN_TS_START_MS", std::to_string(kStartMs).c_str(), TRUE);
  Configure(0, 50);
  Start();
  std::vector<McfwFrameDesc> taken;
  for (int i = 0; i < 6; ++i) {
    McfwFrameDesc desc{};
    ASSERT_EQ(Take(0, &desc), 0);
    FrameRef frame(desc, &ctx_);
    taken.push_back(desc);
  }
  // Frame n is stamped kStartMs + n * 20 ms, modulo 2^32: the first is frame
  // 0 unless a busy machine made the capture drop it, and six frames reach
  // past the wrap.
  EXPECT_EQ(taken.front().timestamp_ms, std::uint32_t(kStartMs + 20 * taken.front().frame_number));
  EXPECT_EQ(taken.back().timestamp_ms, std::uint32_t(kStartMs + 20 * taken.back().frame_number));
  EXPECT_LT(taken.back().timestamp_ms, 20 * taken.back().frame_number) << "the capture time wrapped";
  ExpectOnTheFrameGrid(taken, 20);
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

// Capture thread and frame queues of the stand-in capture framework.
#include "mcfw/capture.h"

#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>

#include "counters.h"
#include "frame_pool.h"
#include "mcfw/standin.h"
#include "settings.h"

// Frames waiting for one channel's consumer.
struct BufferQueueState {
  // Guards frames, handed_out, fail_after and pool; the capture thread, consumers and ResetQueue
  // all lock it.
  std::mutex mutex;
  // Notified by CaptureFrame after each push; buffer_queue_get waits on it.
  std::condition_variable ready;
  // Captured frames not yet taken, oldest at the front; each entry holds one pool slot until it is
  // taken, recycled or discarded.
  std::deque<McfwFrameDesc> frames;
  // The channel's pool, shared with ChannelCapture and with handed-out frames; null for a channel
  // that is not capturing.
  std::shared_ptr<mcfw::FramePool> pool;
  std::uint32_t handed_out = 0;
  // When set, buffer_queue_get returns EIO once handed_out reaches this count.
  std::optional<std::uint32_t> fail_after;
};

namespace {

// One per channel, kept outside Capture so the C-visible frames_queue handles can point at them.
BufferQueueState queue_states[MCFW_CAPTURE_CHANNELS];

// Default frame size: 720 wide, with 576 lines for PAL or 480 for NTSC, used unless the settings
// give a frame size.
constexpr std::uint32_t kLineWidth = 720;
constexpr std::uint32_t kPalLines = 576;
constexpr std::uint32_t kNtscLines = 480;
constexpr int kFailure = -1;
// How far (250 ms) the capture may fall behind before CatchUp skips frames instead of capturing
// them late.
constexpr std::int64_t kMaxLagUs = 250000;

using Micros = std::chrono::microseconds;

// Microseconds on the monotonic clock; frame due times and default timestamps both come from it.
std::int64_t NowMicros() { return g_get_monotonic_time(); }

// Hands a queued frame back to its pool: nobody took it.
void Discard(BufferQueueState& queue, const McfwFrameDesc& desc) {
  // Uses the queue's current pool, so ResetQueue must discard before it installs a new pool.
  if (queue.pool) queue.pool->Release(desc.buffer_index);
}

// Empties a queue and gives it a new pool (or none).
void ResetQueue(BufferQueueState& queue, std::shared_ptr<mcfw::FramePool> pool,
                std::optional<std::uint32_t> fail_after) {
  std::lock_guard lock(queue.mutex);
  // Queued frames go back to the old pool before the new one replaces it; handed_out restarts at
  // zero so fail_after counts from this capture.
  for (const auto& desc : queue.frames) Discard(queue, desc);
  queue.frames.clear();
  queue.pool = std::move(pool);
  queue.handed_out = 0;
  queue.fail_after = fail_after;
}

// One capture channel while a capture exists.
struct ChannelCapture {
  bool active = false;
  std::shared_ptr<mcfw::FramePool> pool;
  // Integer microseconds per frame: 50 fps gives 20000, 30 fps gives 33333 (truncated).
  std::int64_t period_us = 0;
  std::uint64_t due_index = 0;  // frames due since the start
  std::uint32_t number = 0;     // next frame number
  // Compared with stall_after to decide when an injected stall begins.
  std::uint32_t taken_in = 0;   // frames taken from the input, skipped ones not counted
};

// Every public call locks mutex_, and Run holds it except while waiting, so control calls made
// from other threads proceed only while the run loop sleeps.
class Capture {
 public:
  static Capture& Instance() {
    static Capture capture;
    return capture;
  }

  // Records the context only while no capture exists, yet returns 0 for any non-null context.
  int Init(CaptureContext* ctx) {
    std::lock_guard lock(mutex_);
    if (ctx == nullptr) return kFailure;
    if (state_ == State::kNone) context_ = ctx;
    return 0;
  }

  int Create(CaptureContext* ctx) {
    std::lock_guard lock(mutex_);
    if (ctx == nullptr) return -EINVAL;
    if (state_ != State::kNone) return -EBUSY;
    // Settings are read again on each Create, so environment changes between captures take effect.
    settings_ = mcfw::StandinSettings::FromEnvironment();
    if (settings_.fail_create) return kFailure;
    // Every channel is checked before any state changes, so a bad framerate leaves the previous
    // state untouched; this also keeps the division at the period from seeing zero.
    for (unsigned ch = 0; ch < MCFW_CAPTURE_CHANNELS; ++ch) {
      if (ctx->channel[ch].mode == MCFW_CHANNEL_MODE_CAPTURE && ctx->channel[ch].framerate < 1) return -EINVAL;
    }
    for (unsigned ch = 0; ch < MCFW_CAPTURE_CHANNELS; ++ch) {
      const CaptureChannelConfig& config = ctx->channel[ch];
      ChannelCapture& channel = channels_[ch];
      channel = ChannelCapture{};
      // Captured and dropped counts restart with each capture.
      mcfw::Counters::Instance().captured[ch] = 0;
      mcfw::Counters::Instance().dropped[ch] = 0;
      if (config.mode == MCFW_CHANNEL_MODE_CAPTURE) {
        const mcfw::FrameSize size = settings_.frame_size.value_or(
            mcfw::FrameSize{kLineWidth, config.use_pal ? kPalLines : kNtscLines});
        channel.active = true;
        channel.pool = std::make_shared<mcfw::FramePool>(size.width, size.height, settings_.buffers);
        channel.period_us = 1000000 / config.framerate;
      }
      // With no channel chosen the queue fault applies to every channel; otherwise only to the
      // chosen one.
      const bool fails = !settings_.queue_fail_channel || *settings_.queue_fail_channel == ch;
      ResetQueue(queue_states[ch], channel.pool, fails ? settings_.queue_fail_after : std::nullopt);
    }
    context_ = ctx;
    // Delete clears this back-pointer only if it still points at this capture.
    ctx->framework = this;
    state_ = State::kCreated;
    return 0;
  }

  int Start() {
    std::lock_guard lock(mutex_);
    // Start is allowed only from kCreated; Stop leaves the state at kStarted, so a stopped capture
    // must be deleted and created again.
    if (state_ != State::kCreated) return -EINVAL;
    if (settings_.fail_start) return kFailure;
    stop_requested_ = false;
    // Frame n of each channel is due at start_us_ + n * period_us, so frame 0 is due at once.
    start_us_ = NowMicros();
    stall_until_us_ = 0;
    stalled_ = false;
    state_ = State::kStarted;
    return 0;
  }

  int Stop() {
    std::lock_guard lock(mutex_);
    if (settings_.fail_stop) return kFailure;
    // Only asks Run to leave its loop; the state and the queues stay as they are until Delete.
    stop_requested_ = true;
    wake_.notify_all();
    return 0;
  }

  // Works in any state; frames still held downstream keep their pool alive through shared
  // pointers.
  int Delete() {
    std::lock_guard lock(mutex_);
    for (unsigned ch = 0; ch < MCFW_CAPTURE_CHANNELS; ++ch) {
      channels_[ch] = ChannelCapture{};
      ResetQueue(queue_states[ch], nullptr, std::nullopt);
    }
    if (context_ != nullptr && context_->framework == this) context_->framework = nullptr;
    state_ = State::kNone;
    // Also wakes a Run that is still waiting, so it sees state kNone and returns.
    stop_requested_ = true;
    wake_.notify_all();
    return 0;
  }

  void Run(CaptureContext* ctx) {
    std::unique_lock lock(mutex_);
    // ctx->stop is set by other threads without mutex_, so it is read atomically and noticed
    // within at most 100 ms.
    while (!stop_requested_ && state_ == State::kStarted && !g_atomic_int_get(&ctx->stop)) {
      const std::int64_t now = NowMicros();
      std::int64_t next = std::numeric_limits<std::int64_t>::max();
      for (unsigned ch = 0; ch < MCFW_CAPTURE_CHANNELS; ++ch) {
        ChannelCapture& channel = channels_[ch];
        if (!channel.active) continue;
        CatchUp(ch, channel, now);
        next = std::min(next, DueTime(channel));
      }
      // With no active channel the loop just polls every 100 ms.
      if (next == std::numeric_limits<std::int64_t>::max()) next = now + 100000;
      // Wake at the next due frame, or soon enough to see the stop flag.
      next = std::min(next, now + 100000);
      // Waiting releases mutex_ so control calls can run; Stop and Delete notify wake_. The wait
      // is clamped at zero when a frame is already overdue.
      wake_.wait_for(lock, Micros(std::max<std::int64_t>(next - NowMicros(), 0)));
    }
  }

 private:
  enum class State { kNone, kCreated, kStarted };

  std::int64_t DueTime(const ChannelCapture& channel) const {
    // E.g. period 20000 and due_index 5 gives start_us_ + 100000.
    return start_us_ + std::int64_t(channel.due_index) * channel.period_us;
  }

  // Captures every frame of the channel that is due by `now`.  A thread that
  // was held up briefly (a busy machine) catches up; one that fell far behind
  // skips the missed frames, which count as dropped and keep their numbers,
  // so the gap shows in frame numbers as it does in capture times.
  void CatchUp(unsigned ch, ChannelCapture& channel, std::int64_t now) {
    if (now - DueTime(channel) > kMaxLagUs) {
      // E.g. 50 fps and 400 ms late: behind = 400000 / 20000 = 20, so 20 frames are counted
      // dropped and their numbers skipped, and the loop below captures the one frame now due.
      const std::uint64_t behind = std::uint64_t((now - DueTime(channel)) / channel.period_us);
      channel.due_index += behind;
      channel.number += std::uint32_t(behind);
      mcfw::Counters::Instance().dropped[ch] += std::uint32_t(behind);
    }
    while (DueTime(channel) <= now) {
      const std::int64_t due = DueTime(channel);
      ++channel.due_index;
      // A stalled frame uses up its due slot but takes no number, so numbers carry on without a
      // gap while capture times jump.
      if (Stalled(channel, due)) continue;
      CaptureFrame(ch, channel, due);
    }
  }

  bool Stalled(const ChannelCapture& channel, std::int64_t due) {
    // While the hold file exists, every due frame of every channel is skipped.
    if (settings_.hold_file && access(settings_.hold_file->c_str(), F_OK) == 0) return true;
    // stalled_ is shared by all channels and reset by Start: the first channel to reach
    // stall_after starts one stall for all. With "2:1500", the third due frame d begins a stall
    // covering frames due before d + 1.5 s.
    if (settings_.stall_after && !stalled_ && channel.taken_in >= *settings_.stall_after) {
      stalled_ = true;
      stall_until_us_ = due + std::int64_t(settings_.stall_ms) * 1000;
    }
    return stalled_ && due < stall_until_us_;
  }

  std::uint32_t TimestampMs(std::int64_t due_us) const {
    // Counts from the given start plus milliseconds since start_us_, cut to 32 bits: start
    // 4294967245 and a frame at 60 ms gives 4294967305 mod 2^32 = 9.
    if (settings_.timestamp_start_ms) {
      return std::uint32_t(*settings_.timestamp_start_ms + std::uint64_t((due_us - start_us_) / 1000));
    }
    return std::uint32_t(std::uint64_t(due_us) / 1000);
  }

  void CaptureFrame(unsigned ch, ChannelCapture& channel, std::int64_t due_us) {
    auto& counters = mcfw::Counters::Instance();
    BufferQueueState& queue = queue_states[ch];
    // With no free slot, the oldest untaken frame is recycled, so the queue keeps the newest
    // frames instead of blocking the capture.
    auto slot = channel.pool->Acquire();
    if (!slot) {
      // The consumer is behind: recycle the oldest frame it has not taken.
      std::lock_guard lock(queue.mutex);
      if (!queue.frames.empty()) {
        slot = queue.frames.front().buffer_index;
        queue.frames.pop_front();
        ++counters.dropped[ch];
      }
    }
    // The number and taken_in advance even when the frame is dropped, so the drop shows as a gap
    // in numbers.
    const std::uint32_t number = channel.number++;
    ++channel.taken_in;
    if (!slot) {
      ++counters.dropped[ch];  // every frame is held downstream
      return;
    }
    mcfw::FramePool& pool = *channel.pool;
    // Drawn before the frame is queued, so no consumer can see the slot half-written.
    mcfw_standin_draw_frame(pool.Data(*slot), pool.width(), pool.height(), ch, number);
    McfwFrameDesc desc{};
    desc.data = pool.Data(*slot);
    desc.timestamp_ms = TimestampMs(due_us);
    desc.height = pool.height();
    desc.width = pool.width();
    desc.channel = ch;
    desc.frame_number = number;
    desc.buffer_index = *slot;
    {
      std::lock_guard lock(queue.mutex);
      queue.frames.push_back(desc);
    }
    ++counters.captured[ch];
    // Notified after the queue lock is released, so a woken consumer does not block on it again.
    queue.ready.notify_all();
  }

  // Guards every member below.
  std::mutex mutex_;
  std::condition_variable wake_;
  State state_ = State::kNone;
  bool stop_requested_ = false;
  CaptureContext* context_ = nullptr;
  mcfw::StandinSettings settings_;
  std::array<ChannelCapture, MCFW_CAPTURE_CHANNELS> channels_;
  std::int64_t start_us_ = 0;
  bool stalled_ = false;
  std::int64_t stall_until_us_ = 0;
};

}  // namespace

extern "C" {

// C handles, each pointing at the queue state of the same index.
BufferQueue frames_queue[MCFW_CAPTURE_CHANNELS] = {{&queue_states[0]}, {&queue_states[1]}};
// Lowered by FrameReturned each time a frame comes back from its consumer.
int full_framebuf_count = 0;

int capture_thr_init(CaptureContext* ctx) { return Capture::Instance().Init(ctx); }
int capture_thr_create(CaptureContext* ctx) { return Capture::Instance().Create(ctx); }
int capture_thr_start(void) { return Capture::Instance().Start(); }
int capture_thr_stop(void) { return Capture::Instance().Stop(); }
int capture_thr_delete(void) { return Capture::Instance().Delete(); }

void* capture_thr(void* ctx) {
  // Runs the capture loop on the calling thread until it is stopped; a null context returns at
  // once.
  if (ctx != nullptr) Capture::Instance().Run(static_cast<CaptureContext*>(ctx));
  return nullptr;
}

int buffer_queue_get(BufferQueue* queue, McfwFrameDesc* desc, int timeout_ms) {
  mcfw::Counters::Instance().queue_get_calls.fetch_add(1);
  // Returns positive errno values and MCFW_QUEUE_TIMEOUT, unlike the negative codes of Create.
  if (queue == nullptr || queue->state == nullptr || desc == nullptr) return EINVAL;
  BufferQueueState& state = *queue->state;
  std::unique_lock lock(state.mutex);
  // Checked before waiting: with fail_after 3, three gets succeed and the fourth returns EIO at
  // once.
  if (state.fail_after && state.handed_out >= *state.fail_after) return EIO;
  // A negative timeout becomes zero, which only looks for a frame already queued; the predicate
  // also covers spurious wakeups.
  const auto timeout = std::chrono::milliseconds(std::max(timeout_ms, 0));
  if (!state.ready.wait_for(lock, timeout, [&] { return !state.frames.empty(); })) return MCFW_QUEUE_TIMEOUT;
  *desc = state.frames.front();
  state.frames.pop_front();
  ++state.handed_out;
  mcfw::Counters::Instance().frames_out.fetch_add(1);
  // Recorded by data address so gst_mcfw_vid_frame_init can claim the pool reference for the frame
  // object.
  mcfw::HandedOutFrames::Instance().Add(desc->data, state.pool);
  return 0;
}

int buffer_queue_get_level(BufferQueue* queue) {
  if (queue == nullptr || queue->state == nullptr) return 0;
  std::lock_guard lock(queue->state->mutex);
  return int(queue->state->frames.size());
}

int mcfw_standin_frames_out(void) { return mcfw::Counters::Instance().frames_out.load(); }
uint64_t mcfw_standin_queue_get_calls(void) { return mcfw::Counters::Instance().queue_get_calls.load(); }
uint32_t mcfw_standin_frames_captured(unsigned channel) {
  // A channel out of range reads 0.
  return channel < MCFW_CAPTURE_CHANNELS ? mcfw::Counters::Instance().captured[channel].load() : 0;
}
uint32_t mcfw_standin_frames_dropped(unsigned channel) {
  return channel < MCFW_CAPTURE_CHANNELS ? mcfw::Counters::Instance().dropped[channel].load() : 0;
}

}  // extern "C"

/*
 * Coordinates the framework's single capture thread among the capture elements of the process. The
 * singleton counts created and started elements under mutex_. Start stores a channel's settings
 * and launches the thread once every created element has started; it joins a running capture with
 * matching settings or restarts it for new ones. Stop tears the capture down when the last started
 * element stops. Halt sets the atomic halted_ flag so the other create loops stop after a queue
 * failure; the flag clears once all elements have stopped.
 */
#include "shared_capture.h"

#include "capture_debug.h"

namespace {

bool SameConfig(const CaptureChannelConfig& a, const CaptureChannelConfig& b) {
  return a.mode == b.mode && a.framerate == b.framerate && a.use_pal == b.use_pal && a.use_nsf == b.use_nsf;
}

std::string Failure(const char* call, int result) {
  return std::string(call) + "() failed: " + std::to_string(result);
}

}  // namespace

SharedCapture& SharedCapture::Instance() {
  // Never destroyed: elements may outlive static destruction at exit.
  static SharedCapture* instance = new SharedCapture();
  return *instance;
}

void SharedCapture::AddElement() {
  std::lock_guard lock(mutex_);
  ++elements_;
}

void SharedCapture::RemoveElement() {
  std::lock_guard lock(mutex_);
  --elements_;
  // The elements that started were waiting for this one, which never will.
  if (!running_ && started_ > 0 && started_ >= elements_ && !Halted()) {
    std::string error;
    // There is no element to post an error to, so a failed launch halts, and the waiting elements
    // leave their frame loops.
    if (!LaunchLocked(nullptr, &error)) g_atomic_int_set(&halted_, 1);
  }
}

bool SharedCapture::Start(GstElement* element, unsigned channel, const CaptureChannelConfig& config,
                          std::string* error) {
  std::lock_guard lock(mutex_);
  capture_thr_init(&context_);
  context_.channel[channel] = config;
  // Counted before the checks; the halted path and a failed launch undo it.
  ++started_;
  if (Halted()) {
    --started_;
    *error = "the capture stopped after a failure; it restarts once every capture element has stopped";
    GST_ERROR_OBJECT(element, "%s", error->c_str());
    return false;
  }
  bool launched = true;
  if (running_) {
    const auto& running = running_channels_[channel];
    if (running && SameConfig(*running, config)) {
      GST_DEBUG_OBJECT(element, "capture already running, channel %u joins it", channel);
      // Frames queued on this channel before the element joined go back to the framework, so the
      // element starts with fresh frames.
      DropWaitingFramesLocked(channel);
      return true;
    }
    GST_INFO_OBJECT(element, "restarting the capture for the new settings of channel %u", channel);
    // The restart stops capture on every channel, not only this one.
    TeardownLocked(element);
    launched = LaunchLocked(element, error);
  } else if (started_ < elements_) {
    GST_TRACE_OBJECT(element, "thread initialization deferred (waiting for ~%d instances)", elements_ - started_);
    return true;
  } else {
    launched = LaunchLocked(element, error);
  }
  if (!launched) {
    --started_;
    // Elements already started would otherwise wait for frames forever.
    g_atomic_int_set(&halted_, started_ > 0 ? 1 : 0);
  }
  return launched;
}

void SharedCapture::Stop(GstElement* element) {
  std::lock_guard lock(mutex_);
  if (started_ > 0) --started_;
  if (started_ > 0) {
    GST_TRACE_OBJECT(element, "thread tear-down deferred (waiting for ~%d instances)", started_);
    return;
  }
  if (running_) TeardownLocked(element);
  // Channels return to their default settings, so the next run captures only the channels started
  // again.
  for (auto& channel : context_.channel) channel = CaptureChannelConfig{};
  g_atomic_int_set(&halted_, 0);
}

void SharedCapture::Halt(GstElement* element) {
  std::lock_guard lock(mutex_);
  g_atomic_int_set(&halted_, 1);
  // The thread is not joined here; TeardownLocked does that when the last element stops.
  StopFrameworkLocked(element);
}

bool SharedCapture::LaunchLocked(GstElement* element, std::string* error) {
  // Cleared first so that StopFrameworkLocked acts once in this run.
  g_atomic_int_set(&context_.stop, 0);
  int result = capture_thr_create(&context_);
  if (result != 0) {
    *error = Failure("capture_thr_create", result);
  } else {
    const int in_use = g_atomic_int_get(&full_framebuf_count);
    if (in_use != 0) {
      GST_WARNING_OBJECT(element, "nonzero full_framebuf_count: %d", in_use);
      g_atomic_int_set(&full_framebuf_count, 0);
    }
    result = capture_thr_start();
    if (result != 0) *error = Failure("capture_thr_start", result);
  }
  if (result == 0) {
    GError* gerror = nullptr;
    thread_ = g_thread_try_new("capture_worker", capture_thr, &context_, &gerror);
    if (thread_ == nullptr) {
      *error = std::string("cannot start the capture thread: ") + (gerror ? gerror->message : "?");
      g_clear_error(&gerror);
      result = -1;
    }
  }
  if (result != 0) {
    GST_ERROR_OBJECT(element, "%s", error->c_str());
    // A failure at any step unwinds the framework state before reporting.
    StopFrameworkLocked(element);
    capture_thr_delete();
    return false;
  }
  running_ = true;
  for (unsigned ch = 0; ch < MCFW_CAPTURE_CHANNELS; ++ch) {
    running_channels_[ch].reset();
    // Only channels in capture mode are recorded; Start compares a new configuration against them
    // to choose between joining and restarting.
    if (context_.channel[ch].mode == MCFW_CHANNEL_MODE_CAPTURE) running_channels_[ch] = context_.channel[ch];
  }
  return true;
}

// Raises the stop flag and stops the framework, once per capture run.
void SharedCapture::StopFrameworkLocked(GstElement* element) {
  // g_atomic_int_or returns the previous value, so a second call in the same run sees 1 and
  // returns.
  if (g_atomic_int_or(&context_.stop, 1) != 0) return;
  const int result = capture_thr_stop();
  if (result != 0) GST_ERROR_OBJECT(element, "capture_thr_stop() failed: %d", result);
}

void SharedCapture::TeardownLocked(GstElement* element) {
  StopFrameworkLocked(element);
  if (thread_ != nullptr) {
    // The thread is joined before capture_thr_delete, so the worker has finished with context_
    // when the framework state goes.
    g_thread_join(thread_);
    thread_ = nullptr;
  }
  capture_thr_delete();
  running_ = false;
  for (auto& channel : running_channels_) channel.reset();
}

GstMcfwVidFrame* SharedCapture::NewFrame(const McfwFrameDesc& desc) {
  // Counted before the init; on failure, both the count and the slice block are undone.
  g_atomic_int_inc(&full_framebuf_count);
  gpointer block = g_slice_alloc(MCFW_VID_FRAME_SIZE);
  GstMcfwVidFrame* frame = gst_mcfw_vid_frame_init(block, MCFW_FRAME_KIND_NV12, &context_, &desc);
  if (frame == nullptr) {
    g_slice_free1(MCFW_VID_FRAME_SIZE, block);
    g_atomic_int_add(&full_framebuf_count, -1);
  }
  return frame;
}

void SharedCapture::DropWaitingFramesLocked(unsigned channel) {
  BufferQueue* queue = &frames_queue[channel];
  McfwFrameDesc desc{};
  // A time-out of 0 never blocks, and the level test ends the loop once the queue is empty.
  while (buffer_queue_get_level(queue) > 0 && buffer_queue_get(queue, &desc, 0) == 0) {
    if (GstMcfwVidFrame* frame = NewFrame(desc)) gst_mini_object_unref(GST_MINI_OBJECT_CAST(frame));
  }
}

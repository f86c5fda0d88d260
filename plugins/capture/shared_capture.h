// The one capture of the capture framework that all capture elements of the
// process share.
#pragma once

#include <gst/gst.h>

#include <array>
#include <mutex>
#include <optional>
#include <string>

#include "mcfw/capture.h"
#include "mcfw/vidframe.h"

// The framework runs one capture thread for every input and configures the
// inputs when the capture is created.  The capture is therefore created once
// every existing element has started (so that all channels are configured),
// keeps running while any element is started, and is torn down when the last
// started element stops: stopping one input never stops the other.  An
// element that starts on a channel the running capture was not created for
// restarts the capture with that channel added.
class SharedCapture {
 public:
  static SharedCapture& Instance();

  SharedCapture(const SharedCapture&) = delete;
  SharedCapture& operator=(const SharedCapture&) = delete;

  // An element came into being / went away.
  void AddElement();
  void RemoveElement();

  // Configures `channel` and starts the capture when its turn has come.
  // False (with the reason in `error`) when the capture could not start.
  bool Start(GstElement* element, unsigned channel, const CaptureChannelConfig& config, std::string* error);
  void Stop(GstElement* element);

  // A frame queue failed: the capture stops for every element until all of
  // them have stopped.
  void Halt(GstElement* element);
  bool Halted() const { return g_atomic_int_get(&halted_) != 0; }

  // Takes a frame from its queue into a frame object (counted in
  // full_framebuf_count); dropping the object's last reference returns the
  // frame.  Null when the framework refuses the descriptor.
  GstMcfwVidFrame* NewFrame(const McfwFrameDesc& desc);

 private:
  SharedCapture() = default;

  bool LaunchLocked(GstElement* element, std::string* error);
  void StopFrameworkLocked(GstElement* element);
  void TeardownLocked(GstElement* element);
  // Returns the frames that waited in a channel's queue while nobody took
  // them, so that a restarted input begins with a fresh frame.
  void DropWaitingFramesLocked(unsigned channel);

  std::mutex mutex_;
  CaptureContext context_{};
  GThread* thread_ = nullptr;
  int elements_ = 0;
  int started_ = 0;
  bool running_ = false;
  // Channel settings the running capture was created with.
  std::array<std::optional<CaptureChannelConfig>, MCFW_CAPTURE_CHANNELS> running_channels_{};
  gint halted_ = 0;
};

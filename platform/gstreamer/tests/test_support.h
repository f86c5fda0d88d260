// Helpers for the stand-in elements' tests: real pipelines, bus messages.
#pragma once

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/testing/wait.h"

namespace vorn::board::test {

// The kit's margin in GStreamer's time, for the waits GStreamer does itself.
inline constexpr GstClockTime kEventMarginGst =
    std::chrono::duration_cast<std::chrono::nanoseconds>(kEventMargin).count();

inline void InitGstreamer() {
  static const bool initialised = [] {
    gst_init(nullptr, nullptr);
    return true;
  }();
  (void)initialised;
}

// One bus message as the tests look at it.
struct BusNote {
  GstMessageType type;
  std::string source;
  std::string name;  // structure name of element messages
  std::string text;  // gst_structure_to_string of element messages, the debug text of warnings
};

// A pipeline from a launch description, set to NULL and released at the end.
class Pipeline {
 public:
  explicit Pipeline(const std::string& description) {
    InitGstreamer();
    GError* error = nullptr;
    GstElement* parsed = gst_parse_launch(description.c_str(), &error);
    EXPECT_EQ(error, nullptr) << (error ? error->message : "") << " in " << description;
    g_clear_error(&error);
    if (parsed == nullptr || GST_IS_PIPELINE(parsed)) {
      pipeline_ = parsed;
      return;
    }
    // A single element gets a pipeline, and with it a bus and a clock.
    pipeline_ = gst_pipeline_new(nullptr);
    gst_bin_add(GST_BIN(pipeline_), parsed);
  }
  ~Pipeline() {
    if (pipeline_ == nullptr) return;
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
  }
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  GstElement* get() const { return pipeline_; }
  explicit operator bool() const { return pipeline_ != nullptr; }

  // An element of the pipeline; the pipeline keeps it alive.
  GstElement* Element(const char* name) const {
    GstElement* element = gst_bin_get_by_name(GST_BIN(pipeline_), name);
    if (element != nullptr) gst_object_unref(element);
    return element;
  }

  GstStateChangeReturn SetState(GstState state) { return gst_element_set_state(pipeline_, state); }

  // Bus messages (element messages, warnings, errors, EOS) in their order,
  // until `until` returns true for one, or the time runs out.
  template <typename Stop>
  std::vector<BusNote> Collect(std::chrono::milliseconds timeout, Stop until) {
    std::vector<BusNote> notes;
    GstBus* bus = gst_element_get_bus(pipeline_);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const auto types =
        static_cast<GstMessageType>(GST_MESSAGE_ELEMENT | GST_MESSAGE_WARNING | GST_MESSAGE_ERROR | GST_MESSAGE_EOS);
    while (true) {
      const auto left =
          std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      GstMessage* message = gst_bus_timed_pop_filtered(bus, static_cast<GstClockTime>(left.count()), types);
      if (message == nullptr) break;
      notes.push_back(Describe(message));
      gst_message_unref(message);
      if (until(notes.back())) break;
    }
    gst_object_unref(bus);
    return notes;
  }

  std::vector<BusNote> CollectUntilEos(std::chrono::milliseconds timeout) {
    return Collect(timeout,
                   [](const BusNote& note) { return note.type == GST_MESSAGE_EOS || note.type == GST_MESSAGE_ERROR; });
  }

 private:
  static BusNote Describe(GstMessage* message) {
    BusNote note{GST_MESSAGE_TYPE(message), GST_MESSAGE_SRC_NAME(message) ? GST_MESSAGE_SRC_NAME(message) : "", "", ""};
    if (const GstStructure* s = gst_message_get_structure(message); s && note.type == GST_MESSAGE_ELEMENT) {
      note.name = gst_structure_get_name(s);
      gchar* text = gst_structure_to_string(s);
      note.text = text;
      g_free(text);
    } else if (note.type == GST_MESSAGE_WARNING || note.type == GST_MESSAGE_ERROR) {
      GError* error = nullptr;
      gchar* debug = nullptr;
      if (note.type == GST_MESSAGE_WARNING)
        gst_message_parse_warning(message, &error, &debug);
      else
        gst_message_parse_error(message, &error, &debug);
      note.text = std::string(error ? error->message : "") + " | " + (debug ? debug : "");
      g_clear_error(&error);
      g_free(debug);
    }
    return note;
  }

  GstElement* pipeline_ = nullptr;
};

// Names of the element messages among the notes, in order.
inline std::vector<std::string> ElementMessageNames(const std::vector<BusNote>& notes) {
  std::vector<std::string> names;
  for (const BusNote& note : notes)
    if (note.type == GST_MESSAGE_ELEMENT) names.push_back(note.name);
  return names;
}

// Sends a custom downstream event into an element's "sink" pad, as the media
// daemon does.
inline bool SendCustomEvent(GstElement* element, GstStructure* structure) {
  GstPad* pad = gst_element_get_static_pad(element, "sink");
  const bool ok = gst_pad_send_event(pad, gst_event_new_custom(GST_EVENT_CUSTOM_DOWNSTREAM, structure));
  gst_object_unref(pad);
  return ok;
}

// Runs a command and returns what it wrote on standard output.
inline std::string RunCommand(const std::string& command) {
  std::string output;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return output;
  char chunk[4096];
  size_t n = 0;
  while ((n = fread(chunk, 1, sizeof chunk, pipe.get())) > 0) output.append(chunk, n);
  return output;
}

}  // namespace vorn::board::test

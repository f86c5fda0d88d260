#pragma once

// Drives "segmentation" elements the way the media daemon does: live
// pipelines, custom downstream events sent into the "sink" pad of the
// video_buf/audio_buf elements upstream, element messages read off the bus.

#include <gst/gst.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace segmentation::test {

// One element message (or bus error) as plain values.
struct ElementMessage {
  std::string source;  // name of the posting element
  std::string name;    // structure name: "create", "close", "error", ...
  std::vector<std::string> field_names;  // in the order posted
  std::map<std::string, std::int64_t> numbers;
  std::map<std::string, std::string> texts;

  std::int64_t Number(const std::string& field) const;
  std::string Text(const std::string& field) const;
  std::string ToString() const;  // "close counter=0 duration=... file_name=..."
};

// Collects the element messages and errors of a bus as they are posted, in
// the posting thread. Nothing is left queued on the bus.
class MessageCollector {
 public:
  using Callback = std::function<void(const ElementMessage&)>;

  explicit MessageCollector(GstBus* bus, Callback on_message = nullptr);
  ~MessageCollector();
  MessageCollector(const MessageCollector&) = delete;
  MessageCollector& operator=(const MessageCollector&) = delete;

  std::vector<ElementMessage> Snapshot() const;
  // Waits until predicate holds for the messages so far; false on time-out.
  bool WaitUntil(const std::function<bool(const std::vector<ElementMessage>&)>& predicate,
                 std::chrono::milliseconds timeout) const;

 private:
  static GstBusSyncReply OnMessage(GstBus* bus, GstMessage* message, gpointer self);

  GstBus* bus_;
  Callback on_message_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<ElementMessage> messages_;
};

// The messages of one source element whose file name contains text.
std::vector<ElementMessage> Select(const std::vector<ElementMessage>& messages, const std::string& source,
                                   const std::string& file_name_part);

// The structures of the media daemon's storage and record events.
std::string StorageChangeEvent(const std::string& mount_path);
std::string RecordEnableEvent(int max_duration);
inline const std::string kRecordDisableEvent = "record_state_enable, state_enable=(int)0";

// A custom downstream event from a structure text ("storage_change,
// slot_id=(int)0, slot_mount_path=(string)/x") sent into element's "sink" pad.
bool SendCustomEvent(GstElement* element, const std::string& structure);

// The launch description of one record channel as the media daemon builds
// it, with test sources: the encoded streams pass "video_buf_ch_id_N" and
// "audio_buf_ch_id_N" (identity elements standing in for the pre-record
// buffers) into "segmentation_ch_id_N". video: "h264", "jpeg" or "";
// audio: "pcm16", "mulaw", "alaw" or "".
std::string LiveChannelDescription(int channel, const std::string& video, const std::string& audio,
                                   int audio_rate = 8000);

class RecordingPipeline {
 public:
  explicit RecordingPipeline(const std::string& description, MessageCollector::Callback on_message = nullptr);
  ~RecordingPipeline();
  RecordingPipeline(const RecordingPipeline&) = delete;
  RecordingPipeline& operator=(const RecordingPipeline&) = delete;

  // Changes state and waits for it; throws std::runtime_error on failure.
  void SetState(GstState state);
  // Sends the event to video_buf_ch_id_N and then audio_buf_ch_id_N, each
  // when the pipeline has it, like the media daemon's channel does.
  void SendChannelEvent(int channel, const std::string& structure);

  const MessageCollector& messages() const { return *messages_; }
  GstElement* pipeline() const { return pipeline_; }

 private:
  GstElement* pipeline_ = nullptr;
  std::unique_ptr<MessageCollector> messages_;
};

}  // namespace segmentation::test

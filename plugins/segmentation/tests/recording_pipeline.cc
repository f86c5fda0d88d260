/*
 * Turns a GStreamer bus into a list of plain message values and builds and drives the live test
 * pipeline of one record channel. RecordingPipeline parses a launch description and attaches a
 * MessageCollector to its bus. The collector's sync handler converts element messages and errors
 * into ElementMessage values, calls the optional callback and stores them for Snapshot and
 * WaitUntil. Events are parsed from structure text and pushed into the sink pads of the video_buf
 * and audio_buf identity elements. The collector is removed after the pipeline reaches NULL and
 * before the pipeline is released, and the destructor keeps that order.
 */
#include "recording_pipeline.h"

#include <sstream>
#include <stdexcept>

namespace segmentation::test {
namespace {

// Copies each field of the structure. int64 is tested before int. Fields of other types are still
// listed in field_names but go into neither map, so ToString prints them as "name=" with nothing
// after.
ElementMessage FromStructure(const std::string& source, const GstStructure* structure) {
  ElementMessage message;
  message.source = source;
  message.name = gst_structure_get_name(structure);
  for (gint i = 0; i < gst_structure_n_fields(structure); ++i) {
    const gchar* field = gst_structure_nth_field_name(structure, static_cast<guint>(i));
    message.field_names.push_back(field);
    const GValue* value = gst_structure_get_value(structure, field);
    if (G_VALUE_HOLDS_INT64(value)) {
      message.numbers[field] = g_value_get_int64(value);
    } else if (G_VALUE_HOLDS_INT(value)) {
      message.numbers[field] = g_value_get_int(value);
    } else if (G_VALUE_HOLDS_STRING(value)) {
      const gchar* text = g_value_get_string(value);
      // A null string field is stored as empty text.
      message.texts[field] = text ? text : "";
    }
  }
  return message;
}

}  // namespace

std::int64_t ElementMessage::Number(const std::string& field) const {
  const auto found = numbers.find(field);
  // A missing field throws out_of_range naming the message and the field, so a test fails with a
  // readable reason instead of reading a default 0.
  if (found == numbers.end()) throw std::out_of_range(name + " has no number " + field);
  return found->second;
}

std::string ElementMessage::Text(const std::string& field) const {
  const auto found = texts.find(field);
  if (found == texts.end()) throw std::out_of_range(name + " has no text " + field);
  return found->second;
}

// Prints the fields in posted order. For example, a close with a counter and a file name prints as
// "close counter=0 file_name=x".
std::string ElementMessage::ToString() const {
  std::ostringstream line;
  line << name;
  for (const auto& field : field_names) {
    line << ' ' << field << '=';
    if (numbers.count(field)) {
      line << numbers.at(field);
    } else if (texts.count(field)) {
      line << texts.at(field);
    }
  }
  return line.str();
}

MessageCollector::MessageCollector(GstBus* bus, Callback on_message)
    : bus_(GST_BUS(gst_object_ref(bus))), on_message_(std::move(on_message)) {
  // A sync handler runs in the thread that posts the message, so messages are seen while the
  // pipeline streams, with no main loop.
  gst_bus_set_sync_handler(bus_, &MessageCollector::OnMessage, this, nullptr);
}

MessageCollector::~MessageCollector() {
  // The handler is removed before the bus reference goes, so no later post can reach a destroyed
  // collector.
  gst_bus_set_sync_handler(bus_, nullptr, nullptr, nullptr);
  gst_object_unref(bus_);
}

GstBusSyncReply MessageCollector::OnMessage(GstBus* /*bus*/, GstMessage* message, gpointer data) {
  auto* self = static_cast<MessageCollector*>(data);
  // The source name is copied now because the message is unreferenced below.
  const std::string source = GST_MESSAGE_SRC(message) ? GST_OBJECT_NAME(GST_MESSAGE_SRC(message)) : "";
  ElementMessage collected;
  // Only element messages with a structure and error messages are kept. An error becomes a
  // "bus_error" with a single "message" text.
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ELEMENT && gst_message_get_structure(message)) {
    collected = FromStructure(source, gst_message_get_structure(message));
  } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    GError* error = nullptr;
    gst_message_parse_error(message, &error, nullptr);
    collected.source = source;
    collected.name = "bus_error";
    collected.texts["message"] = error ? error->message : "";
    collected.field_names.push_back("message");
    g_clear_error(&error);
  } else {
    // With GST_BUS_DROP the handler must free the message itself, so each path unrefs it exactly
    // once, after copying what it needs.
    gst_message_unref(message);
    return GST_BUS_DROP;
  }
  gst_message_unref(message);
  // The callback runs before the message is stored and outside the lock, so it may call Snapshot
  // without deadlocking.
  if (self->on_message_) self->on_message_(collected);
  {
    std::lock_guard lock(self->mutex_);
    self->messages_.push_back(std::move(collected));
  }
  // Wakes every WaitUntil so it re-checks its predicate on the new list.
  self->changed_.notify_all();
  return GST_BUS_DROP;
}

std::vector<ElementMessage> MessageCollector::Snapshot() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

bool MessageCollector::WaitUntil(const std::function<bool(const std::vector<ElementMessage>&)>& predicate,
                                 std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The predicate is checked under the lock on entry and after each notification. The result is
  // the predicate's value when the wait ends, so it is false if the predicate still fails at the
  // time-out.
  return changed_.wait_for(lock, timeout, [&] { return predicate(messages_); });
}

std::vector<ElementMessage> Select(const std::vector<ElementMessage>& messages, const std::string& source,
                                   const std::string& file_name_part) {
  std::vector<ElementMessage> selected;
  for (const auto& message : messages) {
    if (message.source != source) continue;
    // Messages without a "file_name" text are skipped. An empty part matches every message that
    // has one.
    const auto name = message.texts.find("file_name");
    if (name != message.texts.end() && name->second.find(file_name_part) != std::string::npos)
      selected.push_back(message);
  }
  return selected;
}

std::string StorageChangeEvent(const std::string& mount_path) {
  // The path goes in as a quoted string: "/mnt" gives slot_mount_path=(string)"/mnt". The slot is
  // always 0.
  return "storage_change, slot_id=(int)0, slot_mount_path=(string)\"" + mount_path + "\"";
}

std::string RecordEnableEvent(int max_duration) {
  // For 2 this gives "record_state_enable, state_enable=(int)1, max_duration=(int)2".
  return "record_state_enable, state_enable=(int)1, max_duration=(int)" + std::to_string(max_duration);
}

bool SendCustomEvent(GstElement* element, const std::string& structure) {
  GstStructure* parsed = gst_structure_new_from_string(structure.c_str());
  // Unparseable text throws, so a typo in an event fails the test instead of sending nothing. A
  // missing sink pad only returns false.
  if (!parsed) throw std::invalid_argument("bad structure: " + structure);
  GstPad* sink = gst_element_get_static_pad(element, "sink");
  if (!sink) {
    gst_structure_free(parsed);
    return false;
  }
  // The new event takes ownership of parsed, and gst_pad_send_event takes the event, so only the
  // pad reference is released here.
  const gboolean sent = gst_pad_send_event(sink, gst_event_new_custom(GST_EVENT_CUSTOM_DOWNSTREAM, parsed));
  gst_object_unref(sink);
  return sent;
}

std::string LiveChannelDescription(int channel, const std::string& video, const std::string& audio,
                                   int audio_rate) {
  const std::string id = std::to_string(channel);
  // For channel 3 the recorder is "segmentation_ch_id_3". The streams link to its pads named after
  // format and channel, such as "h264_3" or "pcm16_3".
  const std::string recorder = "segmentation_ch_id_" + id;
  std::string description = "segmentation name=" + recorder + " ";
  if (video == "h264") {
    // H.264 is encoded for low latency with at most 25 frames between key frames, which is one
    // second at 25/1. capssetter marks the byte stream as NAL-aligned.
    description +=
        "videotestsrc is-live=true pattern=ball ! video/x-raw,format=I420,width=320,height=240,framerate=25/1 "
        "! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=25 bitrate=300 threads=1 "
        "! video/x-h264,stream-format=byte-stream ! capssetter caps=\"video/x-h264,alignment=(string)nal\" ";
  } else if (video == "jpeg") {
    description +=
        "videotestsrc is-live=true pattern=ball ! video/x-raw,format=I420,width=320,height=240,framerate=25/1 "
        "! jpegenc quality=50 ";
  }
  // A queue and the identity named video_buf_ch_id_N sit between encoder and recorder.
  // SendChannelEvent finds the identity by this name.
  if (!video.empty())
    description += "! queue ! identity name=video_buf_ch_id_" + id + " ! " + recorder + "." + video + "_" + id + " ";
  if (!audio.empty()) {
    // samplesperbuffer is a fiftieth of the rate, so each buffer holds 20 ms: 160 samples at 8000
    // Hz.
    description += "audiotestsrc is-live=true wave=sine samplesperbuffer=" + std::to_string(audio_rate / 50) +
                   " ! audio/x-raw,format=S16LE,channels=1,rate=" + std::to_string(audio_rate) + " ";
    // pcm16 gets no encoder and passes the S16LE samples on; mulaw and alaw encode them first.
    if (audio == "mulaw") description += "! mulawenc ";
    if (audio == "alaw") description += "! alawenc ";
    description += "! queue ! identity name=audio_buf_ch_id_" + id + " ! " + recorder + "." + audio + "_" + id + " ";
  }
  return description;
}

RecordingPipeline::RecordingPipeline(const std::string& description, MessageCollector::Callback on_message) {
  GError* error = nullptr;
  // gst_parse_launch can return a pipeline and still set an error. Both count as failure, and any
  // pipeline returned is released before the throw.
  pipeline_ = gst_parse_launch(description.c_str(), &error);
  if (!pipeline_ || error) {
    const std::string text = error ? error->message : "unknown error";
    g_clear_error(&error);
    if (pipeline_) gst_object_unref(pipeline_);
    throw std::runtime_error("can't build pipeline: " + text);
  }
  GstBus* bus = gst_element_get_bus(pipeline_);
  messages_ = std::make_unique<MessageCollector>(bus, std::move(on_message));
  // The collector took its own bus reference, so the one from gst_element_get_bus is dropped here.
  gst_object_unref(bus);
}

RecordingPipeline::~RecordingPipeline() {
  // Going to NULL first stops streaming, so nothing is posted while the collector is removed. The
  // collector goes before the pipeline it listens to is released.
  gst_element_set_state(pipeline_, GST_STATE_NULL);
  messages_.reset();
  gst_object_unref(pipeline_);
}

void RecordingPipeline::SetState(GstState state) {
  // The state is set and then waited for, up to 10 seconds. Only a FAILURE result throws, so a
  // change still pending at the time-out passes.
  if (gst_element_set_state(pipeline_, state) == GST_STATE_CHANGE_FAILURE ||
      gst_element_get_state(pipeline_, nullptr, nullptr, 10 * GST_SECOND) == GST_STATE_CHANGE_FAILURE)
    throw std::runtime_error(std::string("can't change state to ") + gst_element_state_get_name(state));
}

void RecordingPipeline::SendChannelEvent(int channel, const std::string& structure) {
  // Video is sent before audio. A channel without one stream lacks that identity and is skipped.
  // The result of SendCustomEvent is not checked.
  for (const char* base : {"video_buf_ch_id_", "audio_buf_ch_id_"}) {
    GstElement* element = gst_bin_get_by_name(GST_BIN(pipeline_), (base + std::to_string(channel)).c_str());
    if (!element) continue;
    SendCustomEvent(element, structure);
    // gst_bin_get_by_name returns a new reference, released after the send.
    gst_object_unref(element);
  }
}

}  // namespace segmentation::test

// Live pipelines recording through the "segmentation" element, driven by the
// events the media daemon sends; the element messages and the files on disk
// are checked against each other.

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/wait.h"
#include "recording_pipeline.h"
#include "segmentators.h"
#include "test_files.h"

namespace segmentation {
namespace {

using namespace std::chrono_literals;
using test::ElementMessage;
using test::RecordingPipeline;
using test::TempDir;

constexpr std::int64_t kFrameNs = 40000000;


std::string Recorder(int channel) { return "segmentation_ch_id_" + std::to_string(channel); }

// What ffprobe makes of a raw H.264 byte stream: the frames it decodes (-1
// when it gives no count) and the errors it reports while decoding them.
struct Decoding {
  int frames = -1;
  std::string errors;
};

Decoding Decode(const std::string& path) {
  const std::string command = "ffprobe -v error -f h264 -count_frames -select_streams v:0 "
                              "-show_entries stream=nb_read_frames -of csv=p=0 '" + path + "' 2>&1";
  Decoding decoding;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return decoding;
  char line[512];
  while (std::fgets(line, sizeof line, pipe)) {
    if (std::sscanf(line, "%d", &decoding.frames) != 1) decoding.errors += line;
  }
  ::pclose(pipe);
  return decoding;
}

int DecodedFrames(const std::string& path) { return Decode(path).frames; }

// Checks a file-level message against the chunk it belongs to.
void ExpectFileMessage(const ElementMessage& message, const std::string& name, std::int64_t counter,
                       const std::string& path) {
  EXPECT_EQ(message.Text("file_name"), name);
  EXPECT_EQ(message.Number("counter"), counter);
  EXPECT_EQ(message.Text("file_path"), path);
}

struct RunWindow {
  std::time_t start, end;
};

// The chunk name carries the UTC time of its first buffer; the file was
// created in that second or the next.
void ExpectNamedInUtc(const ElementMessage& create, const std::string& extension, const RunWindow& window) {
  std::string stamp;
  ASSERT_TRUE(test::IsChunkName(create.Text("file_name"), extension, &stamp)) << create.Text("file_name");
  const std::int64_t created = create.Number("create_time");
  EXPECT_GE(created, window.start);
  EXPECT_LE(created, window.end);
  EXPECT_TRUE(stamp == MakeFileName(created, "") || stamp == MakeFileName(created - 1, "")) << stamp;
}

// Video: per chunk create(data), create(index), close(index), close(data);
// full chunks of 50 frames, every close before the last with record_close 0.
// Returns the data file names.
std::vector<std::string> CheckVideoStream(const std::vector<ElementMessage>& all, int channel,
                                          const std::string& extension, const std::string& dir,
                                          const RunWindow& window) {
  const auto messages = test::Select(all, Recorder(channel), "." + extension);
  EXPECT_EQ(messages.size() % 4, 0u);
  std::vector<std::string> names;
  const std::size_t chunks = messages.size() / 4;
  for (std::size_t c = 0; c < chunks; ++c) {
    SCOPED_TRACE(extension + " chunk " + std::to_string(c));
    const auto* m = &messages[4 * c];
    const std::string data = m[0].Text("file_name");
    const std::string index = data + ".index";
    const auto counter = static_cast<std::int64_t>(c);
    EXPECT_EQ(m[0].name, "create");
    EXPECT_EQ(m[1].name, "create");
    EXPECT_EQ(m[2].name, "close");
    EXPECT_EQ(m[3].name, "close");
    ExpectNamedInUtc(m[0], extension, window);
    ExpectFileMessage(m[1], index, counter, dir);
    ExpectFileMessage(m[2], index, counter, dir);
    ExpectFileMessage(m[3], data, counter, dir);
    const bool last = c + 1 == chunks;
    EXPECT_EQ(m[2].Number("record_close"), last ? 1 : 0);
    EXPECT_EQ(m[3].Number("record_close"), last ? 1 : 0);

    const auto records = test::ReadIndex(dir + "/" + index);
    const auto data_size = static_cast<std::int64_t>(test::ReadBytes(dir + "/" + data).size());
    EXPECT_EQ(m[2].Number("size"), static_cast<std::int64_t>(1 + 5 * records.size()));
    EXPECT_EQ(m[3].Number("size"), data_size);
    EXPECT_EQ(m[3].Number("duration"), static_cast<std::int64_t>(records.size()) * kFrameNs);
    EXPECT_EQ(m[2].Number("duration"), m[3].Number("duration"));
    if (!last) {
      EXPECT_EQ(records.size(), 50u);
    }
    EXPECT_LE(records.size(), 50u);
    if (records.empty()) {
      ADD_FAILURE() << "empty index " << index;
      continue;
    }
    EXPECT_EQ(records[0].offset, 0u);
    for (std::size_t i = 1; i < records.size(); ++i) EXPECT_GT(records[i].offset, records[i - 1].offset);
    EXPECT_LT(records.back().offset, data_size);
    names.push_back(data);
  }
  return names;
}

// Audio: per chunk create then close; full chunks hold exactly
// rate x channels x bytes x duration.
void CheckAudioStream(const std::vector<ElementMessage>& all, int channel, const std::string& extension,
                      std::int64_t chunk_bytes, const std::string& dir, const RunWindow& window) {
  const auto messages = test::Select(all, Recorder(channel), "." + extension);
  EXPECT_EQ(messages.size() % 2, 0u);
  const std::size_t chunks = messages.size() / 2;
  EXPECT_GE(chunks, 3u);
  for (std::size_t c = 0; c < chunks; ++c) {
    SCOPED_TRACE(extension + " chunk " + std::to_string(c));
    const auto& create = messages[2 * c];
    const auto& close = messages[2 * c + 1];
    EXPECT_EQ(create.name, "create");
    EXPECT_EQ(close.name, "close");
    ExpectNamedInUtc(create, extension, window);
    const std::string name = create.Text("file_name");
    ExpectFileMessage(create, name, static_cast<std::int64_t>(c), dir);
    ExpectFileMessage(close, name, static_cast<std::int64_t>(c), dir);
    const bool last = c + 1 == chunks;
    EXPECT_EQ(close.Number("record_close"), last ? 1 : 0);
    const auto size = static_cast<std::int64_t>(test::ReadBytes(dir + "/" + name).size());
    EXPECT_EQ(close.Number("size"), size);
    if (!last) {
      EXPECT_EQ(size, chunk_bytes);
      EXPECT_EQ(close.Number("duration"), 2000000000);
    }
    EXPECT_LE(size, chunk_bytes);
  }
}

TEST(RecordingPipeline, LiveH264WithMulawAlawAndPcm) {
  TempDir dir;
  RecordingPipeline pipeline(test::LiveChannelDescription(1, "h264", "mulaw") +
                             test::LiveChannelDescription(2, "h264", "alaw") +
                             test::LiveChannelDescription(3, "h264", "pcm16"));
  const std::time_t start = std::time(nullptr);
  pipeline.SetState(GST_STATE_PLAYING);
  for (int channel = 1; channel <= 3; ++channel) {
    pipeline.SendChannelEvent(channel, test::StorageChangeEvent(dir.path()));
    pipeline.SendChannelEvent(channel, test::RecordEnableEvent(2));
  }
  // Three chunks of each stream begun (two of them whole) on every channel.
  const auto begun = [](const std::vector<ElementMessage>& messages, int channel, const std::string& extension) {
    std::size_t creates = 0;
    for (const auto& message : test::Select(messages, Recorder(channel), "." + extension + "_" + std::to_string(channel))) {
      creates += message.name == "create" && !message.Text("file_name").ends_with(".index");
    }
    return creates;
  };
  EXPECT_TRUE(pipeline.messages().WaitUntil(
      [&](const auto& messages) {
        return begun(messages, 1, "h264") >= 3 && begun(messages, 2, "h264") >= 3 && begun(messages, 3, "h264") >= 3 &&
               begun(messages, 1, "mulaw") >= 3 && begun(messages, 2, "alaw") >= 3 && begun(messages, 3, "pcm16") >= 3;
      },
      kEventMargin));
  for (int channel = 1; channel <= 3; ++channel) pipeline.SendChannelEvent(channel, test::kRecordDisableEvent);
  pipeline.SetState(GST_STATE_READY);
  const RunWindow window{start, std::time(nullptr)};

  const auto messages = pipeline.messages().Snapshot();
  for (const auto& message : messages) EXPECT_NE(message.name, "error") << message.ToString();
  const struct {
    int channel;
    const char* audio;
    std::int64_t chunk_bytes;
  } channels[] = {{1, "mulaw", 16000}, {2, "alaw", 16000}, {3, "pcm16", 32000}};
  for (const auto& c : channels) {
    SCOPED_TRACE("channel " + std::to_string(c.channel));
    const std::string id = std::to_string(c.channel);
    const auto video = CheckVideoStream(messages, c.channel, "h264_" + id, dir.path(), window);
    ASSERT_GE(video.size(), 3u);
    CheckAudioStream(messages, c.channel, std::string(c.audio) + "_" + id, c.chunk_bytes, dir.path(), window);
    // Recording starts at a key frame, so the first chunk decodes whole.
    const auto records = test::ReadIndex(dir / (video[0] + ".index"));
    EXPECT_EQ(records[0].key, 1);
    EXPECT_EQ(DecodedFrames(dir / video[0]), static_cast<int>(records.size()));
  }
}

// Records channel `channel` into dir in chunks of chunk_seconds until its
// recorder has posted `count` messages about the files of `extension`, then
// stops recording (READY); the messages about those files.
std::vector<ElementMessage> RecordUntil(RecordingPipeline& pipeline, int channel, const std::string& dir,
                                        int chunk_seconds, const std::string& extension, std::size_t count) {
  pipeline.SetState(GST_STATE_PLAYING);
  pipeline.SendChannelEvent(channel, test::StorageChangeEvent(dir));
  pipeline.SendChannelEvent(channel, test::RecordEnableEvent(chunk_seconds));
  const bool posted = pipeline.messages().WaitUntil(
      [&](const auto& messages) { return test::Select(messages, Recorder(channel), extension).size() >= count; },
      kEventMargin);
  EXPECT_TRUE(posted) << count << " messages about " << extension << " files";
  pipeline.SetState(GST_STATE_READY);
  return test::Select(pipeline.messages().Snapshot(), Recorder(channel), extension);
}

TEST(RecordingPipeline, MotionJpeg) {
  TempDir dir;
  RecordingPipeline pipeline(test::LiveChannelDescription(5, "jpeg", ""));
  const std::time_t start = std::time(nullptr);
  const auto messages = RecordUntil(pipeline, 5, dir.path(), 1, ".jpeg_5", 6);
  ASSERT_GE(messages.size(), 8u);
  for (std::size_t c = 0; c < messages.size() / 4; ++c) {
    std::string stamp;
    EXPECT_TRUE(test::IsChunkName(messages[4 * c].Text("file_name"), "jpeg_5", &stamp));
    EXPECT_GE(messages[4 * c].Number("create_time"), start);
    const std::string data = dir / messages[4 * c].Text("file_name");
    const auto bytes = test::ReadBytes(data);
    const auto records = test::ReadIndex(data + ".index");
    if (c == 0) {
      EXPECT_EQ(records.size(), 25u);
    }
    ASSERT_FALSE(records.empty());
    for (std::size_t i = 0; i < records.size(); ++i) {
      // Every frame is a whole JPEG image and a key frame.
      const std::size_t end = i + 1 < records.size() ? records[i + 1].offset : bytes.size();
      EXPECT_EQ(records[i].key, 1);
      EXPECT_EQ(bytes[records[i].offset], 0xFF);
      EXPECT_EQ(bytes[records[i].offset + 1], 0xD8);
      EXPECT_EQ(bytes[end - 2], 0xFF);
      EXPECT_EQ(bytes[end - 1], 0xD9);
    }
  }
}

// The board's encoder (its stand-in) in both ways of announcing its
// parameter sets, with a key frame every 15 frames against chunks of 25:
// every chunk decodes from its first frame, without an error.
TEST(RecordingPipeline, EveryChunkDecodesFromItsFirstFrame) {
  for (const char* headers : {"in-band", "buffers"}) {
    SCOPED_TRACE(headers);
    TempDir dir;
    RecordingPipeline pipeline(
        "segmentation name=" + Recorder(8) +
        " videotestsrc is-live=true pattern=ball ! video/x-raw,format=NV12,width=320,height=240,framerate=25/1 "
        "! mcfwvenc framerate=15/1 bitrate=300000 headers=" + headers +
        " ! video/x-h264,stream-format=byte-stream,alignment=nal ! queue ! identity name=video_buf_ch_id_8 ! " +
        Recorder(8) + ".h264_8");
    const auto messages = RecordUntil(pipeline, 8, dir.path(), 1, ".h264_8", 16);
    std::size_t chunks = 0;
    for (const auto& message : messages) {
      if (message.name != "create" || message.Text("file_name").ends_with(".index")) continue;
      const std::string data = dir / message.Text("file_name");
      SCOPED_TRACE(data);
      const auto records = test::ReadIndex(data + ".index");
      ASSERT_FALSE(records.empty());
      EXPECT_EQ(records[0].key, 1);
      const Decoding decoding = Decode(data);
      EXPECT_TRUE(decoding.errors.empty()) << decoding.errors.substr(0, 300);
      EXPECT_EQ(decoding.frames, static_cast<int>(records.size()));
      if (++chunks == 4) break;
    }
    EXPECT_GE(chunks, 4u);
  }
}

// Waits until the recorder of channel 7 has opened a file of each stream in
// directory (two video files and one audio file).
bool WaitForCreates(const RecordingPipeline& pipeline, const std::string& directory, std::size_t before) {
  return pipeline.messages().WaitUntil(
      [&](const auto& messages) {
        std::size_t creates = 0;
        for (std::size_t i = before; i < messages.size(); ++i)
          if (messages[i].name == "create" && messages[i].Text("file_path") == directory) ++creates;
        return creates >= 3;
      },
      kEventMargin);
}

std::vector<ElementMessage> Closes(const std::vector<ElementMessage>& messages, std::size_t from) {
  std::vector<ElementMessage> closes;
  for (std::size_t i = from; i < messages.size(); ++i)
    if (messages[i].name == "close") closes.push_back(messages[i]);
  return closes;
}

TEST(RecordingPipeline, StorageChangesAndRecordSwitchingWhileRecording) {
  TempDir first, second, third;
  RecordingPipeline pipeline(test::LiveChannelDescription(7, "h264", "pcm16"));
  pipeline.SetState(GST_STATE_PLAYING);
  pipeline.SendChannelEvent(7, test::StorageChangeEvent(first.path()));
  pipeline.SendChannelEvent(7, test::RecordEnableEvent(60));
  ASSERT_TRUE(WaitForCreates(pipeline, first.path(), 0));

  // The slot is left: every open file closes and ends the record; writing
  // starts again on the new path.
  std::size_t mark = pipeline.messages().Snapshot().size();
  pipeline.SendChannelEvent(7, "storage_change_if, slot_id=(int)1, slot_mount_path_test=(string)\"" + first.path() +
                                   "\", slot_mount_path=(string)\"" + second.path() + "\"");
  ASSERT_TRUE(WaitForCreates(pipeline, second.path(), mark));
  auto closes = Closes(pipeline.messages().Snapshot(), mark);
  ASSERT_EQ(closes.size(), 3u);
  for (const auto& close : closes) {
    EXPECT_EQ(close.Text("file_path"), first.path());
    EXPECT_EQ(close.Number("record_close"), 1);
  }

  // A stale test path changes nothing; a clear closes the files.
  pipeline.SendChannelEvent(7, "storage_change_if, slot_id=(int)2, slot_mount_path_test=(string)\"" +
                                   first.path() + "\", slot_mount_path=(string)\"" + third.path() + "\"");
  mark = pipeline.messages().Snapshot().size();
  pipeline.SendChannelEvent(7, "storage_clear");
  ASSERT_TRUE(pipeline.messages().WaitUntil([&](const auto& m) { return Closes(m, mark).size() == 3; }, kEventMargin));
  for (const auto& close : Closes(pipeline.messages().Snapshot(), mark)) {
    EXPECT_EQ(close.Text("file_path"), second.path());
    EXPECT_EQ(close.Number("record_close"), 1);
  }
  EXPECT_TRUE(test::ListFiles(third.path()).empty());

  // Switched off and on while there is no mount point: nothing is written
  // until a mount point comes.
  pipeline.SendChannelEvent(7, test::kRecordDisableEvent);
  pipeline.SendChannelEvent(7, test::RecordEnableEvent(60));
  mark = pipeline.messages().Snapshot().size();
  pipeline.SendChannelEvent(7, test::StorageChangeEvent(third.path()));
  ASSERT_TRUE(WaitForCreates(pipeline, third.path(), mark));

  // Off and on again: the record ends and a new one starts at counter 0.
  mark = pipeline.messages().Snapshot().size();
  pipeline.SendChannelEvent(7, test::kRecordDisableEvent);
  pipeline.SendChannelEvent(7, test::RecordEnableEvent(60));
  ASSERT_TRUE(WaitForCreates(pipeline, third.path(), mark));
  closes = Closes(pipeline.messages().Snapshot(), mark);
  ASSERT_EQ(closes.size(), 3u);
  for (const auto& close : closes) EXPECT_EQ(close.Number("record_close"), 1);

  // Going to READY while recording closes both streams' files.
  mark = pipeline.messages().Snapshot().size();
  pipeline.SetState(GST_STATE_READY);
  const auto messages = pipeline.messages().Snapshot();
  closes = Closes(messages, mark);
  ASSERT_EQ(closes.size(), 3u);
  for (const auto& close : closes) {
    EXPECT_EQ(close.Number("record_close"), 1);
    EXPECT_EQ(close.Number("counter"), 0);
    EXPECT_EQ(close.Number("size"),
              static_cast<std::int64_t>(test::ReadBytes(third / close.Text("file_name")).size()));
  }
  // Every file opened was closed, and no two files shared a name.
  std::size_t creates = 0;
  for (const auto& message : messages) {
    EXPECT_NE(message.name, "error") << message.ToString();
    if (message.name == "create") ++creates;
  }
  EXPECT_EQ(creates, Closes(messages, 0).size());
  EXPECT_EQ(test::ListFiles(third.path()).size(), 6u);
}

}  // namespace
}  // namespace segmentation

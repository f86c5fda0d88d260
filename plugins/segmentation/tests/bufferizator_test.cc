/*
 * Checks how the bufferizator holds, aligns and writes audio and video buffers, using
 * FileBufferizator to write chunks into a temporary directory and record the events it reports.
 * Source makes buffers whose every byte is the buffer's number, so FileEnding and Concat can show
 * which buffers, or which part of a buffer, reached each file. The tests push buffers before and
 * after Start and Stop, and change what the bufferizator may do between pushes: whether
 * segmentators can be made, and the mount point. They then compare the file bytes, index records
 * and recorded events.
 */
#include "bufferizator.h"

#include <gtest/gtest.h>

#include "file_bufferizator.h"
#include "test_files.h"

namespace segmentation {
namespace {

using test::FileBufferizator;
using test::Bytes;
using test::ReadBytes;
using test::RecordedEvents;
using test::TempDir;

constexpr std::uint64_t kAudioNs = 20000000;  // 20 ms of 8 kHz 16-bit mono: 320 bytes
// 40 ms per video frame, which is 25 frames a second.
constexpr std::uint64_t kVideoNs = 40000000;

// Buffers whose bytes name them: every byte of buffer n is n.
class Source {
 public:
  // Audio buffers default to 20 ms and 320 bytes, which is 62 500 ns per byte, and are always
  // flagged key. The last argument of Make is 2, the unit that AlignsAudioWithTheKeyFrame rounds
  // skipped bytes down to.
  std::unique_ptr<Buffer> Audio(std::uint8_t n, std::uint64_t pts, std::uint64_t duration = kAudioNs,
                                std::size_t size = 320) {
    return Make(n, size, 1, pts, duration, 2);
  }
  // Video frames have a unit of 1 and last kVideoNs. Only a frame with key set is flagged key.
  std::unique_ptr<Buffer> Video(std::uint8_t n, bool key, std::uint64_t pts, std::size_t size = 100) {
    return Make(n, size, key, pts, kVideoNs, 1);
  }

 private:
  std::unique_ptr<Buffer> Make(std::uint8_t n, std::size_t size, bool key, std::uint64_t pts,
                               std::uint64_t duration, std::uint8_t unit) {
    // The bytes stay owned by storage_ for the Source's lifetime, so the raw pointer given to
    // Buffer stays valid. Each Bytes is on the heap behind a unique_ptr, so its data() does not
    // move when storage_ grows.
    storage_.push_back(std::make_unique<Bytes>(size, n));
    return std::make_unique<Buffer>(storage_.back()->data(), size, key ? 1 : 0, pts, duration, unit);
  }
  std::vector<std::unique_ptr<Bytes>> storage_;
};

// The bytes of the single file with the given extension, or empty.
Bytes FileEnding(const TempDir& dir, const std::string& extension) {
  // If several files match, the first that ListFiles returns wins.
  for (const auto& name : test::ListFiles(dir.path()))
    if (name.ends_with(extension)) return ReadBytes(dir / name);
  return {};
}

// Run-length expansion, in order: {{1, 2}, {3, 1}} gives the bytes 1, 1, 3.
Bytes Concat(std::initializer_list<std::pair<std::uint8_t, std::size_t>> runs) {
  Bytes bytes;
  for (const auto& [value, count] : runs) bytes.insert(bytes.end(), count, value);
  return bytes;
}

// The three buffers pushed before Start leave no file, and only buffer 3, the last one pushed, is
// written once Start is called.
TEST(Bufferizator, KeepsOnlyTheNewestBufferWhileNotRecording) {
  TempDir dir;
  Source source;
  FileBufferizator buffer(5, dir.path());
  buffer.EnableAudio();
  for (std::uint8_t n = 1; n <= 3; ++n) EXPECT_TRUE(buffer.PushAudioBuffer(source.Audio(n, n * kAudioNs)));
  EXPECT_TRUE(test::ListFiles(dir.path()).empty());
  EXPECT_TRUE(buffer.Start());
  buffer.Stop();
  EXPECT_EQ(FileEnding(dir, ".pcm16_3"), Concat({{3, 320}}));
}

// With no video enabled, the buffer held before Start is written together with the one pushed
// after it. Exactly two events are recorded.
TEST(Bufferizator, AudioOnlyStartsAtOnce) {
  TempDir dir;
  Source source;
  FileBufferizator buffer(5, dir.path());
  buffer.EnableAudio();
  EXPECT_TRUE(buffer.PushAudioBuffer(source.Audio(1, 0)));
  EXPECT_TRUE(buffer.Start());
  EXPECT_TRUE(buffer.PushAudioBuffer(source.Audio(2, kAudioNs)));
  buffer.Stop();
  EXPECT_EQ(FileEnding(dir, ".pcm16_3"), Concat({{1, 320}, {2, 320}}));
  EXPECT_EQ(buffer.events.Summary().size(), 2u);
}

TEST(Bufferizator, StartOnDeltaFrameWaitsForTheNextKeyFrame) {
  TempDir dir;
  Source source;
  FileBufferizator buffer(5, dir.path());
  buffer.EnableAudio();
  buffer.EnableVideo();
  // Heads more than the 2 ns alignment tolerance apart: no aligned start.
  constexpr std::uint64_t a = 7;
  EXPECT_TRUE(buffer.PushVideoBuffer(source.Video(1, false, 0)));
  EXPECT_TRUE(buffer.PushAudioBuffer(source.Audio(2, a)));
  EXPECT_TRUE(buffer.Start());  // audio written, delta frame dropped
  EXPECT_EQ(buffer.events.Summary().size(), 1u);
  EXPECT_TRUE(buffer.events.Summary().at(0).ends_with(".pcm16_3"));

  // Until the key frame only the newest audio survives, and delta frames wait.
  EXPECT_TRUE(buffer.PushAudioBuffer(source.Audio(3, a + kAudioNs)));
  EXPECT_TRUE(buffer.PushAudioBuffer(source.Audio(4, a + 2 * kAudioNs)));
  EXPECT_TRUE(buffer.PushVideoBuffer(source.Video(5, false, kVideoNs)));
  EXPECT_TRUE(buffer.PushVideoBuffer(source.Video(6, true, 2 * kVideoNs)));  // starts writing
  EXPECT_TRUE(buffer.PushAudioBuffer(source.Audio(7, a + 3 * kAudioNs)));
  EXPECT_TRUE(buffer.PushVideoBuffer(source.Video(8, false, 3 * kVideoNs)));
  buffer.Stop();

  // Buffer 2 was written at Start. Buffer 4 replaced buffer 3 while the writer waited for a key
  // frame, and buffer 7 came after the key frame.
  EXPECT_EQ(FileEnding(dir, ".pcm16_3"), Concat({{2, 320}, {4, 320}, {7, 320}}));
  // Delta frame 5 came before any key frame and was dropped. Key frame 6 and delta frame 8 follow
  // it.
  EXPECT_EQ(FileEnding(dir, ".h264_3"), Concat({{6, 100}, {8, 100}}));
  // The index holds one record per frame, as {offset, key}: frame 6 at offset 0 flagged key, then
  // frame 8 at offset 100 not flagged.
  EXPECT_EQ(test::ReadIndex(dir / (test::ListFiles(dir.path())[1])),  // the .h264_3.index
            (std::vector<test::IndexRecord>{{0, 1}, {100, 0}}));
}

// Worked alignment: the key frame is 12 345 678 ns into audio buffer 1, and 12 345 678 / 62 500 =
// 197.5, so 197 bytes lie before it. Delta frame 3 comes before the key frame and is not written.
TEST(Bufferizator, AlignsAudioWithTheKeyFrame) {
  TempDir dir;
  Source source;
  FileBufferizator buffer(1000000000, dir.path());
  buffer.EnableAudio();
  buffer.EnableVideo();
  // 62 500 ns per byte; the key frame lies 12 345 678 ns into the buffer.
  EXPECT_TRUE(buffer.PushAudioBuffer(source.Audio(1, 1000000000)));
  EXPECT_TRUE(buffer.PushAudioBuffer(source.Audio(2, 1020000000)));
  EXPECT_TRUE(buffer.PushVideoBuffer(source.Video(3, false, 999990000)));
  EXPECT_TRUE(buffer.PushVideoBuffer(source.Video(4, true, 1012345678)));
  EXPECT_TRUE(buffer.Start());
  buffer.Stop();

  // 197 bytes rounded down to the unit: 196 skipped, 124 written.
  EXPECT_EQ(FileEnding(dir, ".pcm16_3"), Concat({{1, 124}, {2, 320}}));
  EXPECT_EQ(FileEnding(dir, ".h264_3"), Concat({{4, 100}}));
  for (const auto& close : buffer.events.Of("close")) {
    if (close.file.file_name.ends_with(".pcm16_3")) {
      // The 124 bytes written from buffer 1 make 124 × 62 500 = 7 750 000 ns, and buffer 2 adds
      // its full 20 ms.
      EXPECT_EQ(close.file.duration, 7750000u + kAudioNs);
    }
  }
  // The audio chunk is opened first.
  EXPECT_TRUE(buffer.events.Summary().at(0).ends_with(".pcm16_3"));
}

// One alignment case: the audio head's timing, the key frame's pts, the audio bytes expected on
// disk, and whether a video file is expected.
struct AlignmentEdge {
  std::uint64_t audio_pts, audio_duration, key_pts;
  Bytes audio_written;
  bool video_written;
};

TEST(Bufferizator, AlignmentEdges) {
  const std::uint64_t k = 2000000000;
  // 1ULL << 32 ns is 4 294 967 296 ns, about 4.3 s.
  const std::uint64_t wrap = 1ULL << 32;
  for (const AlignmentEdge& c : {
           // Audio starting exactly at the key frame is written whole.
           AlignmentEdge{k, kAudioNs, k, Concat({{1, 320}}), true},
           // Audio ending exactly at it is dropped.
           AlignmentEdge{k - kAudioNs, kAudioNs, k, {}, true},
           // Heads 2^32 ns apart pass the check; video later: old audio dropped.
           AlignmentEdge{k, kAudioNs, k + wrap, {}, true},
           // Audio later than the key frame: wait for the next key frame.
           AlignmentEdge{k + wrap, kAudioNs, k, {}, false},
       }) {
    // Each case gets a fresh directory, source and bufferizator, so no file or state carries over
    // from one case to the next.
    TempDir dir;
    Source source;
    FileBufferizator buffer(1000000000, dir.path());
    buffer.EnableAudio();
    buffer.EnableVideo();
    EXPECT_TRUE(buffer.PushAudioBuffer(source.Audio(1, c.audio_pts, c.audio_duration)));
    EXPECT_TRUE(buffer.PushVideoBuffer(source.Video(4, true, c.key_pts)));
    EXPECT_TRUE(buffer.Start());
    buffer.Stop();
    EXPECT_EQ(FileEnding(dir, ".pcm16_3"), c.audio_written) << c.audio_pts << " " << c.key_pts;
    EXPECT_EQ(FileEnding(dir, ".h264_3").empty(), !c.video_written) << c.audio_pts << " " << c.key_pts;
  }
}

// While can_make is false, Start still succeeds but no file is made. Buffer 2 replaces buffer 1 as
// the one held, and both buffer 2 and buffer 3 are written once segmentators can be made.
TEST(Bufferizator, WithoutSegmentatorsBuffersKeepQueueing) {
  TempDir dir;
  Source source;
  FileBufferizator buffer(5, dir.path());
  buffer.EnableAudio();
  buffer.can_make = false;
  EXPECT_TRUE(buffer.Start());
  EXPECT_TRUE(buffer.PushAudioBuffer(source.Audio(1, 0)));
  EXPECT_TRUE(buffer.PushAudioBuffer(source.Audio(2, kAudioNs)));
  EXPECT_TRUE(test::ListFiles(dir.path()).empty());
  buffer.can_make = true;  // a mount point appeared
  EXPECT_TRUE(buffer.PushAudioBuffer(source.Audio(3, 2 * kAudioNs)));
  buffer.Stop();
  EXPECT_EQ(FileEnding(dir, ".pcm16_3"), Concat({{2, 320}, {3, 320}}));
}

// The first Stop closes three files. Buffers pushed after it make no new file: the create count
// stays at three and the video file holds only frame 1.
TEST(Bufferizator, StopDropsBufferedDataAndClosesChunks) {
  TempDir dir;
  Source source;
  FileBufferizator buffer(5, dir.path());
  buffer.EnableAudio();
  buffer.EnableVideo();
  EXPECT_TRUE(buffer.PushVideoBuffer(source.Video(1, true, 0)));
  EXPECT_TRUE(buffer.Start());
  EXPECT_TRUE(buffer.PushAudioBuffer(source.Audio(2, 0)));
  buffer.Stop();
  EXPECT_EQ(buffer.events.Of("close").size(), 3u);  // video data and index, audio
  EXPECT_TRUE(buffer.PushVideoBuffer(source.Video(3, true, kVideoNs)));
  EXPECT_TRUE(buffer.PushAudioBuffer(source.Audio(4, kAudioNs)));
  buffer.Stop();
  EXPECT_EQ(FileEnding(dir, ".h264_3"), Concat({{1, 100}}));
  EXPECT_EQ(buffer.events.Of("create").size(), 3u);
}

// ChangeMountPoint leaves the open chunk where it is, so buffer 2 joins buffer 1 in the first
// directory. ChangeMountPointClear then closes that one chunk.
TEST(Bufferizator, ChangeMountPointMovesTheNextChunks) {
  TempDir first, second;
  Source source;
  FileBufferizator buffer(5, first.path());
  buffer.EnableAudio();
  EXPECT_TRUE(buffer.Start());
  EXPECT_TRUE(buffer.PushAudioBuffer(source.Audio(1, 0)));
  buffer.ChangeMountPoint(second.path());
  EXPECT_TRUE(buffer.PushAudioBuffer(source.Audio(2, kAudioNs)));  // same chunk, old place
  buffer.ChangeMountPointClear();
  EXPECT_EQ(FileEnding(first, ".pcm16_3"), Concat({{1, 320}, {2, 320}}));
  EXPECT_EQ(buffer.events.Of("close").size(), 1u);
}

}  // namespace
}  // namespace segmentation

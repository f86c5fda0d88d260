#include "dispatcher.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "test_files.h"

namespace segmentation {
namespace {

using test::TempDir;

// The audio of the dispatchers below: 8 kHz 8-bit mono, 8000 bytes a second.
void DescribeAudio(Dispatcher& dispatcher) {
  dispatcher.UpdateAudioParameters([](SegmentatorParameters& p) {
    p.rate = 8000;
    p.channels = 1;
    p.bits = 8;
    p.extension = "alaw_2";
  });
}

// Records the closes it is told about with their record_close value.
class RecordingDispatcher : public FileDispatcher {
 public:
  RecordingDispatcher() : FileDispatcher(5) {
    EnableAudio();
    DescribeAudio(*this);
  }
  ~RecordingDispatcher() override { Stop(); }

  void FileClosed(const FileParameters& file) override {
    record_close.push_back(EndsRecording(file.file_path) ? 1 : 0);
  }

  // Records from the mount point path on, with one buffer written.
  void StartRecording(const std::string& path) {
    SetMountPoint(path);
    SetDuration(60);
    SetRecordEnable();
    Push(0);
  }

  void Push(std::uint64_t pts) {
    PushAudioBuffer(std::make_unique<Buffer>(bytes_.data(), bytes_.size(), 1, pts, 20000000, 2));
  }

  std::vector<int> record_close;

 private:
  std::vector<std::uint8_t> bytes_ = std::vector<std::uint8_t>(160, 1);
};

TEST(Dispatcher, NegativeDurationWrapsToTheUnsignedField) {
  RecordingDispatcher dispatcher;
  dispatcher.SetDuration(-1);
  EXPECT_EQ(dispatcher.GetVideoParameters().duration, 4294967295u);
  EXPECT_EQ(dispatcher.GetAudioParameters().duration, 4294967295u);
}

TEST(Dispatcher, ParameterSetWithMountPointMakesItCurrentButCapsUpdatesDoNot) {
  RecordingDispatcher dispatcher;
  dispatcher.SetMountPoint("/media/sd1");
  dispatcher.SetMountPointClear();
  dispatcher.UpdateAudioParameters([](SegmentatorParameters& p) { p.channels = 2; });
  EXPECT_FALSE(dispatcher.GetMountPointAvailable());
  EXPECT_EQ(dispatcher.GetAudioParameters().mount_point, "/media/sd1");
  dispatcher.SetAudioParameters(dispatcher.GetAudioParameters());
  EXPECT_TRUE(dispatcher.GetMountPointAvailable());
  EXPECT_EQ(dispatcher.GetMountPoint(), "/media/sd1");
}

struct CloseCase {
  const char* what;
  std::function<void(RecordingDispatcher&, const std::string&, const std::string&)> change;
  int record_close;
};

TEST(Dispatcher, RecordCloseTellsWhetherTheRecordingEnds) {
  for (const CloseCase& c : {
           CloseCase{"recording disabled", [](auto& d, auto&, auto&) { d.SetRecordDisable(); }, 1},
           CloseCase{"mount point cleared", [](auto& d, auto&, auto&) { d.SetMountPointClear(); }, 1},
           CloseCase{"mount point cleared if", [](auto& d, auto& a, auto&) { d.SetMountPointClearIf(a); }, 1},
           CloseCase{"moved with change_if", [](auto& d, auto& a, auto& b) { d.SetMountPointIf(a, b); }, 1},
           // The recording starts again, in a record of its own.
           CloseCase{"restarted with change_if on the same path", [](auto& d, auto& a, auto&) { d.SetMountPointIf(a, a); }, 1},
           CloseCase{"moved, then chunk ends", [](auto& d, auto&, auto& b) { d.SetMountPoint(b); d.Stop(); }, 1},
           CloseCase{"chunk ends while recording", [](auto& d, auto&, auto&) { d.Stop(); }, 0},
           CloseCase{"same path again", [](auto& d, auto& a, auto&) { d.SetMountPoint(a); d.Stop(); }, 0},
       }) {
    SCOPED_TRACE(c.what);
    TempDir first, second;
    RecordingDispatcher dispatcher;
    dispatcher.StartRecording(first.path());
    c.change(dispatcher, first.path(), second.path());
    EXPECT_EQ(dispatcher.record_close, std::vector<int>{c.record_close});
  }
}

TEST(Dispatcher, ConditionalChangesNeedTheTestPath) {
  TempDir first, second;
  RecordingDispatcher dispatcher;
  dispatcher.StartRecording(first.path());
  dispatcher.SetMountPointIf("/media/other", second.path());
  dispatcher.SetMountPointClearIf("/media/other");
  EXPECT_TRUE(dispatcher.record_close.empty());
  EXPECT_EQ(dispatcher.GetMountPoint(), first.path());
  EXPECT_TRUE(dispatcher.GetMountPointAvailable());
}

// How recording leaves the mount point `left` while the next chunk already
// goes to `current`: cleared, or changed to the slot chosen then.
struct LeaveCase {
  const char* what;
  std::function<void(Dispatcher&, const std::string& left, const std::string& current, const std::string& third)> leave;
};

const LeaveCase kLeaves[] = {
    {"clear_if", [](Dispatcher& d, auto& left, auto&, auto&) { d.SetMountPointClearIf(left); }},
    {"change_if to the current mount point",
     [](Dispatcher& d, auto& left, auto& current, auto&) { d.SetMountPointIf(left, current); }},
    {"change_if to a third mount point",
     [](Dispatcher& d, auto& left, auto&, auto& third) { d.SetMountPointIf(left, third); }},
};

// The next chunk was already sent to another mount point when the medium of
// the open chunk leaves (it is pulled out, or formatted after the other
// came back from its own format): that chunk closes now, and recording
// goes on where the next chunk was sent. The second pad's copy of the
// event finds nothing more to close.
TEST(Dispatcher, ALeaveClosesTheOpenChunkOnTheTestPathWhileTheNextGoesElsewhere) {
  for (const LeaveCase& c : kLeaves) {
    SCOPED_TRACE(c.what);
    TempDir first, second, third;
    RecordingDispatcher dispatcher;
    dispatcher.StartRecording(first.path());
    dispatcher.SetMountPoint(second.path());
    c.leave(dispatcher, first.path(), second.path(), third.path());
    EXPECT_EQ(dispatcher.record_close, std::vector<int>{1});
    EXPECT_EQ(dispatcher.GetMountPoint(), second.path());
    EXPECT_TRUE(dispatcher.GetMountPointAvailable());
    dispatcher.Push(20000000);
    EXPECT_EQ(test::ListFiles(second.path()).size(), 1u);
    c.leave(dispatcher, first.path(), second.path(), third.path());
    EXPECT_EQ(dispatcher.record_close, std::vector<int>{1}) << "nothing open there any more";
    EXPECT_TRUE(test::ListFiles(third.path()).empty());
  }
}

constexpr std::uint64_t kMs = 1000000;
constexpr std::uint64_t kFrameNs = 40 * kMs;        // 25 fps
constexpr std::uint64_t kAudioBufferNs = 20 * kMs;  // 160 bytes of 8 kHz 8-bit mono

// A recording of both streams, fed in time order as a live source gives
// them: 25 fps video with a key frame every key_interval frames, and 8 kHz
// audio in 20 ms buffers from audio_offset on; at equal times the video
// frame comes first. Every file it creates is noted with its chunk counter.
class TwoStreamDispatcher : public FileDispatcher {
 public:
  TwoStreamDispatcher(std::uint64_t key_interval, std::uint64_t audio_offset = 0)
      : FileDispatcher(5), key_interval_(key_interval), audio_offset_(audio_offset) {
    EnableAudio();
    EnableVideo();
    DescribeAudio(*this);
    UpdateVideoParameters([](SegmentatorParameters& p) {
      p.rate = 25;
      p.rate_denominator = 1;
      p.extension = "h264_1";
    });
  }
  ~TwoStreamDispatcher() override { Stop(); }

  void FileCreated(const FileParameters& file) override {
    std::lock_guard lock(mutex_);
    created_[file.counter].insert(file.file_path);
    if (file.file_name.ends_with(".alaw_2")) audio_chunks_.insert(file.counter);
    if (file.file_name.ends_with(".h264_1")) video_chunks_.insert(file.counter);
  }
  void FileClosed(const FileParameters& file) override {
    std::lock_guard lock(mutex_);
    if (file.file_name.ends_with(".h264_1")) video_durations_[file.counter] = file.duration;
  }

  // Feeds both streams up to, not including, `until` (nanoseconds).
  void FeedUntil(std::uint64_t until) {
    while (true) {
      const std::uint64_t video_pts = frames_ * kFrameNs;
      const std::uint64_t audio_pts = audio_offset_ + audio_buffers_ * kAudioBufferNs;
      if (std::min(video_pts, audio_pts) >= until) return;
      if (video_pts <= audio_pts) {
        const bool key = frames_ % key_interval_ == 0;
        PushVideoBuffer(std::make_unique<Buffer>(frame_.data(), frame_.size(), key ? 1 : 0, video_pts, kFrameNs, 1));
        ++frames_;
      } else {
        PushAudioBuffer(std::make_unique<Buffer>(audio_.data(), audio_.size(), 1, audio_pts, kAudioBufferNs, 1));
        ++audio_buffers_;
      }
    }
  }

  // The mount points each chunk's files went to, by chunk counter.
  std::map<std::uint64_t, std::set<std::string>> Placement() {
    std::lock_guard lock(mutex_);
    return created_;
  }
  // Forgets the files noted so far.
  void ClearNotes() {
    std::lock_guard lock(mutex_);
    created_.clear();
    audio_chunks_.clear();
    video_chunks_.clear();
  }
  // Whether files of both streams were noted.
  bool BothStreamsNoted() {
    std::lock_guard lock(mutex_);
    return !audio_chunks_.empty() && !video_chunks_.empty();
  }
  // Nanoseconds of video in the closed video file of that chunk (0: none).
  std::uint64_t VideoDuration(std::uint64_t counter) {
    std::lock_guard lock(mutex_);
    const auto closed = video_durations_.find(counter);
    return closed == video_durations_.end() ? 0 : closed->second;
  }
  // Chunks that have files of both streams.
  std::set<std::uint64_t> ChunksWithBothStreams() {
    std::lock_guard lock(mutex_);
    std::set<std::uint64_t> both;
    for (std::uint64_t counter : audio_chunks_)
      if (video_chunks_.contains(counter)) both.insert(counter);
    return both;
  }

 private:
  const std::uint64_t key_interval_;
  const std::uint64_t audio_offset_;
  std::uint64_t frames_ = 0;
  std::uint64_t audio_buffers_ = 0;
  const std::vector<std::uint8_t> frame_ = std::vector<std::uint8_t>(100, 7);
  const std::vector<std::uint8_t> audio_ = std::vector<std::uint8_t>(160, 1);
  std::mutex mutex_;
  std::map<std::uint64_t, std::set<std::string>> created_;
  std::set<std::uint64_t> audio_chunks_;
  std::set<std::uint64_t> video_chunks_;
  std::map<std::uint64_t, std::uint64_t> video_durations_;
};

using Placement = std::map<std::uint64_t, std::set<std::string>>;

// The recording ran before any medium was ready, so the streams are in step
// when the first mount point comes: the audio begins its first chunk at
// once, the video at its next key frame. A change of mount point in
// between leaves that chunk whole where the audio began it.
TEST(Dispatcher, AChangeBeforeTheFirstKeyFrameLeavesTheFirstChunkWhereTheAudioBeganIt) {
  TempDir first, second;
  TwoStreamDispatcher dispatcher(10);  // key frames at 0 and 400 ms
  dispatcher.SetDuration(60);
  dispatcher.SetRecordEnable();
  dispatcher.FeedUntil(100 * kMs);
  dispatcher.SetMountPoint(first.path());
  dispatcher.FeedUntil(200 * kMs);
  ASSERT_EQ(dispatcher.Placement(), (Placement{{0, {first.path()}}})) << "the audio began chunk 0";
  dispatcher.SetMountPoint(second.path());
  dispatcher.FeedUntil(600 * kMs);
  dispatcher.Stop();
  EXPECT_EQ(dispatcher.Placement(), (Placement{{0, {first.path()}}}));
  EXPECT_EQ(dispatcher.ChunksWithBothStreams(), (std::set<std::uint64_t>{0}));
  EXPECT_TRUE(test::ListFiles(second.path()).empty());
}

struct CutsCase {
  const char* what;
  std::uint64_t key_interval;
  std::uint64_t audio_offset;
  std::uint64_t change_at;  // between the two streams' first cuts
};

// Chunks of a second: the audio ends its chunk by bytes, the video at the
// next key frame after its frames, so one stream begins chunk 1 before the
// other. A change of mount point between the two takes both streams along
// from chunk 2 on; chunk 1 stays whole where its first stream began it.
TEST(Dispatcher, EveryChunkKeepsItsStreamsOnOneMountPointWhenAChangeFallsBetweenTheirCuts) {
  for (const CutsCase& c : {
           // Audio cuts at 1.0 s, video at its key frame at 1.2 s.
           CutsCase{"audio first", 10, 0, 1100 * kMs},
           // Video cuts at its key frame at 1.0 s, audio at 1.01 s.
           CutsCase{"video first", 25, 10 * kMs, 1005 * kMs},
       }) {
    SCOPED_TRACE(c.what);
    TempDir first, second;
    TwoStreamDispatcher dispatcher(c.key_interval, c.audio_offset);
    dispatcher.SetMountPoint(first.path());
    dispatcher.SetDuration(1);
    dispatcher.SetRecordEnable();
    dispatcher.FeedUntil(c.change_at);
    ASSERT_EQ(dispatcher.Placement().size(), 2u) << "one stream began chunk 1";
    ASSERT_EQ(dispatcher.ChunksWithBothStreams(), (std::set<std::uint64_t>{0}));
    dispatcher.SetMountPoint(second.path());
    dispatcher.FeedUntil(2500 * kMs);
    dispatcher.Stop();
    EXPECT_EQ(dispatcher.Placement(), (Placement{{0, {first.path()}}, {1, {first.path()}}, {2, {second.path()}}}));
    EXPECT_EQ(dispatcher.ChunksWithBothStreams(), (std::set<std::uint64_t>{0, 1, 2}));
  }
}

// The next chunk already goes to the second mount point, and the video has
// begun it there at its key frame while the audio's part of the chunk
// before is still open on the first (as when the video's write there found
// no room). The first is then left: the audio's chunk there ends, the
// video's chunk on the second goes on whole, and the audio's next chunk
// joins it there. The recording does not start again.
TEST(Dispatcher, ALeaveEndsTheChunksOnTheMediumLeftAndNoneBegunOnTheNext) {
  for (const LeaveCase& c : kLeaves) {
    SCOPED_TRACE(c.what);
    TempDir first, second, third;
    // The video cuts at its key frame at 1.0 s, the audio at 1.01 s.
    TwoStreamDispatcher dispatcher(25, 10 * kMs);
    dispatcher.SetMountPoint(first.path());
    dispatcher.SetDuration(1);
    dispatcher.SetRecordEnable();
    dispatcher.FeedUntil(500 * kMs);
    dispatcher.SetMountPoint(second.path());
    dispatcher.FeedUntil(1005 * kMs);
    ASSERT_EQ(dispatcher.Placement(), (Placement{{0, {first.path()}}, {1, {second.path()}}}));
    c.leave(dispatcher, first.path(), second.path(), third.path());
    dispatcher.FeedUntil(2500 * kMs);
    dispatcher.Stop();
    EXPECT_EQ(dispatcher.Placement(), (Placement{{0, {first.path()}}, {1, {second.path()}}, {2, {second.path()}}}));
    EXPECT_EQ(dispatcher.ChunksWithBothStreams(), (std::set<std::uint64_t>{0, 1, 2}));
    EXPECT_EQ(dispatcher.VideoDuration(1), 1000 * kMs) << "the video's chunk begun on the second was cut";
  }
}

// The audio began the first chunk on a medium that is then left (pulled
// out, say) while the video still waits for its key frame. Whether the
// audio's file is still open there (it ends now) or already given up (a
// refused write), the video's part of that chunk is not begun there:
// nothing more is begun on the medium being left, and both streams go on
// where the next chunk goes.
TEST(Dispatcher, NoChunkFollowsItsOtherStreamToAMountPointBeingLeft) {
  for (const LeaveCase& c : kLeaves) {
    for (const bool audio_failed : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (audio_failed ? ", audio file given up" : ", audio file open"));
      TempDir first, second, third;
      TwoStreamDispatcher dispatcher(10);
      dispatcher.SetDuration(60);
      dispatcher.SetRecordEnable();
      dispatcher.FeedUntil(100 * kMs);
      dispatcher.SetMountPoint(first.path());
      if (audio_failed) {
        test::FileSizeLimit limit(1000);
        const std::vector<std::uint8_t> second_of_audio(8000, 1);
        dispatcher.PushAudioBuffer(
            std::make_unique<Buffer>(second_of_audio.data(), second_of_audio.size(), 1, 100 * kMs, 1000 * kMs, 1));
      } else {
        dispatcher.FeedUntil(200 * kMs);
      }
      ASSERT_EQ(dispatcher.Placement(), (Placement{{0, {first.path()}}}));
      dispatcher.SetMountPoint(second.path());
      c.leave(dispatcher, first.path(), second.path(), third.path());
      dispatcher.ClearNotes();
      dispatcher.FeedUntil(2500 * kMs);
      dispatcher.Stop();
      for (const auto& [counter, mount_points] : dispatcher.Placement())
        EXPECT_EQ(mount_points, (std::set<std::string>{second.path()})) << "chunk " << counter;
      EXPECT_TRUE(dispatcher.BothStreamsNoted()) << "recording went on on the other mount point";
    }
  }
}

// Counts closes into a counter that outlives it, and leaves closing the open
// chunks to ~FileDispatcher, as the element's dispatcher does.
class CountingDispatcher : public FileDispatcher {
 public:
  explicit CountingDispatcher(int& closes) : FileDispatcher(5), closes_(closes) {}
  void FileClosed(const FileParameters&) override { ++closes_; }

 private:
  int& closes_;
};

TEST(Dispatcher, DestroyedWithOpenChunkClosesItWithoutReport) {
  TempDir dir;
  int closes = 0;
  const std::vector<std::uint8_t> bytes(160, 1);
  {
    CountingDispatcher dispatcher(closes);
    dispatcher.EnableAudio();
    dispatcher.UpdateAudioParameters([](SegmentatorParameters& p) {
      p.rate = 8000;
      p.channels = 1;
      p.bits = 8;
    });
    dispatcher.SetMountPoint(dir.path());
    dispatcher.SetDuration(60);
    dispatcher.SetRecordEnable();
    dispatcher.PushAudioBuffer(std::make_unique<Buffer>(bytes.data(), bytes.size(), 1, 0, 20000000, 2));
  }
  EXPECT_EQ(closes, 0);
  const auto files = test::ListFiles(dir.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(test::ReadBytes(dir / files[0]).size(), 160u);
}

}  // namespace
}  // namespace segmentation

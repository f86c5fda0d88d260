#include "dispatcher.h"

#include <gtest/gtest.h>

#include "test_files.h"

namespace segmentation {
namespace {

using test::TempDir;

// Records the closes it is told about with their record_close value.
class RecordingDispatcher : public FileDispatcher {
 public:
  RecordingDispatcher() : FileDispatcher(5) {
    EnableAudio();
    UpdateAudioParameters([](SegmentatorParameters& p) {
      p.rate = 8000;
      p.channels = 1;
      p.bits = 8;
      p.extension = "alaw_2";
    });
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

// The next chunk was already sent to another mount point when the medium of
// the open chunk leaves: that chunk closes now, and recording goes on where
// the next chunk was sent.
TEST(Dispatcher, ClearIfClosesTheOpenChunkOnTheTestPathWhileTheNextGoesElsewhere) {
  TempDir first, second;
  RecordingDispatcher dispatcher;
  dispatcher.StartRecording(first.path());
  dispatcher.SetMountPoint(second.path());
  dispatcher.SetMountPointClearIf(first.path());
  EXPECT_EQ(dispatcher.record_close, std::vector<int>{1});
  EXPECT_EQ(dispatcher.GetMountPoint(), second.path());
  EXPECT_TRUE(dispatcher.GetMountPointAvailable());
  dispatcher.Push(20000000);
  EXPECT_EQ(test::ListFiles(second.path()).size(), 1u);
  dispatcher.SetMountPointClearIf(first.path());
  EXPECT_EQ(dispatcher.record_close, std::vector<int>{1}) << "nothing open there any more";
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

// Runs the recording core from several threads at once, the way the element
// does (one streaming thread per pad plus the application thread), under
// ThreadSanitizer: any data race or lock-order inversion fails the program.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "bufferizator.h"
#include "dispatcher.h"
#include "file_bufferizator.h"
#include "test_files.h"

namespace segmentation {
namespace {

constexpr std::uint64_t kAudioNs = 20000000;
constexpr std::uint64_t kVideoNs = 40000000;

std::string FastTempRoot() { return test::FileExists("/dev/shm") ? "/dev/shm" : ""; }

TEST(BufferizatorStress, StreamsAndControlInParallel) {
  test::TempDir first(FastTempRoot()), second(FastTempRoot());
  test::FileBufferizator buffer(5, first.path(), 1);
  buffer.EnableAudio();
  buffer.EnableVideo();
  const std::vector<std::uint8_t> payload(320, 0x55);
  std::atomic<bool> streaming{true};

  // The streams run until the control thread has had its turns and a file
  // has been made. On a loaded machine the control thread can take all its
  // turns while the streams wait, and the streams can then end with nothing
  // made; the time limit only keeps a broken build from running on.
  std::atomic<std::size_t> operations{0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto more = [&](std::uint64_t i, std::uint64_t pushes) {
    if (i < pushes || operations < 1000) return true;
    return buffer.events.Of("create").empty() && std::chrono::steady_clock::now() < deadline;
  };
  std::thread video([&] {
    for (std::uint64_t i = 0; more(i, 10000); ++i)
      buffer.PushVideoBuffer(std::make_unique<Buffer>(payload.data(), 200, i % 25 == 0, i * kVideoNs, kVideoNs, 1));
  });
  std::thread audio([&] {
    for (std::uint64_t i = 0; more(i, 20000); ++i)
      buffer.PushAudioBuffer(std::make_unique<Buffer>(payload.data(), 320, 1, i * kAudioNs + 3, kAudioNs, 2));
  });
  std::thread control([&] {
    std::mt19937 random(42);
    while (streaming) {
      ++operations;
      switch (random() % 5) {
        case 0: buffer.Start(); break;
        case 1: buffer.Stop(); break;
        case 2: buffer.ChangeMountPoint(random() % 2 ? first.path() : second.path()); break;
        case 3: buffer.ChangeMountPointClear(); break;
        case 4: buffer.can_make = !buffer.can_make; break;
      }
      std::this_thread::yield();
    }
  });
  video.join();
  audio.join();
  streaming = false;
  control.join();
  buffer.Stop();

  const auto events = buffer.events.Take();
  std::size_t creates = 0, closes = 0;
  for (const auto& event : events) {
    if (event.kind == "create") ++creates;
    if (event.kind == "close") ++closes;
    EXPECT_NE(event.kind, "error") << event.text;
  }
  EXPECT_GT(creates, 0u);
  EXPECT_GE(operations, 1000u);
  EXPECT_EQ(creates, closes);
}

// A dispatcher that counts its files and computes record_close for each
// close, as the element's dispatcher does, from the threads that close them.
class CountingDispatcher : public FileDispatcher {
 public:
  CountingDispatcher() : FileDispatcher(5) {}
  ~CountingDispatcher() override { Stop(); }

  void FileCreated(const FileParameters&) override { ++creates; }
  void FileClosed(const FileParameters& file) override {
    ++closes;
    if (EndsRecording(file.file_path)) ++record_closes;
  }
  void Error(const std::string& text) override {
    std::lock_guard lock(mutex);
    errors.push_back(text);
  }

  std::atomic<int> creates{0}, closes{0}, record_closes{0};
  std::mutex mutex;
  std::vector<std::string> errors;
};

void Event(std::mt19937& random, CountingDispatcher& dispatcher, const std::string& first,
                  const std::string& second) {
  const std::string& path = random() % 2 ? first : second;
  const std::string& other = &path == &first ? second : first;
  switch (random() % 8) {
    case 0: dispatcher.SetMountPoint(path); break;
    case 1: dispatcher.SetMountPointIf(other, path); break;
    case 2: dispatcher.SetMountPointClear(); break;
    case 3: dispatcher.SetMountPointClearIf(path); break;
    case 4: dispatcher.SetDuration(1 + static_cast<int>(random() % 2)); dispatcher.SetRecordEnable(); break;
    case 5: dispatcher.SetRecordDisable(); break;
    case 6:
      dispatcher.UpdateVideoParameters([](SegmentatorParameters& p) { p.rate = 25; });
      break;
    default:
      dispatcher.UpdateAudioParameters([](SegmentatorParameters& p) { p.rate = 8000; });
      break;
  }
}

TEST(DispatcherStress, PadEventsBuffersAndStateChangesInParallel) {
  test::TempDir first(FastTempRoot()), second(FastTempRoot());
  CountingDispatcher dispatcher;
  dispatcher.EnableVideo();
  dispatcher.EnableAudio();
  dispatcher.UpdateVideoParameters([](SegmentatorParameters& p) {
    p.rate = 25;
    p.extension = "h264_1";
  });
  dispatcher.UpdateAudioParameters([](SegmentatorParameters& p) {
    p.rate = 8000;
    p.channels = 1;
    p.bits = 16;
    p.extension = "pcm16_1";
  });
  const std::vector<std::uint8_t> payload(320, 0x55);

  // Each pad's thread handles its buffers and, in between, the events that
  // reach that pad; the application thread switches recording off.
  std::thread video([&] {
    std::mt19937 random(1);
    for (std::uint64_t i = 0; i < 6000; ++i) {
      dispatcher.PushVideoBuffer(
          std::make_unique<Buffer>(payload.data(), 200, i % 25 == 0, i * kVideoNs, kVideoNs, 1));
      if (i % 40 == 0) Event(random, dispatcher, first.path(), second.path());
    }
  });
  std::thread audio([&] {
    std::mt19937 random(2);
    for (std::uint64_t i = 0; i < 12000; ++i) {
      dispatcher.PushAudioBuffer(
          std::make_unique<Buffer>(payload.data(), 320, 1, i * kAudioNs + 3, kAudioNs, 2));
      if (i % 80 == 0) Event(random, dispatcher, first.path(), second.path());
    }
  });
  std::atomic<bool> streaming{true};
  std::thread application([&] {
    while (streaming) {
      dispatcher.SetRecordDisable();
      (void)dispatcher.GetVideoParameters();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  video.join();
  audio.join();
  streaming = false;
  application.join();
  dispatcher.SetRecordDisable();

  EXPECT_GT(dispatcher.creates.load(), 0);
  EXPECT_EQ(dispatcher.creates.load(), dispatcher.closes.load());
  EXPECT_TRUE(dispatcher.errors.empty()) << dispatcher.errors.front();
}

}  // namespace
}  // namespace segmentation

// Runs the recording core from several threads at once, the way the element
// does (one streaming thread per pad plus the application thread), under
// ThreadSanitizer: any data race or lock-order inversion fails the program.

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "bufferizator.h"
#include "observed_segmentator.h"
#include "test_files.h"

namespace segmentation {
namespace {

constexpr std::uint64_t kAudioNs = 20000000;
constexpr std::uint64_t kVideoNs = 40000000;

std::string FastTempRoot() { return test::FileExists("/dev/shm") ? "/dev/shm" : ""; }

class StressBufferizator : public Bufferizator {
 public:
  explicit StressBufferizator(const std::string& first)
      : Bufferizator(5),
        audio_(test::AudioParameters(8000, 1, 16, 1, first)),
        video_(test::VideoParameters(25, 1, 1, first)) {}
  ~StressBufferizator() override { Stop(); }

  std::atomic<bool> can_make{true};
  test::RecordedEvents events;

 protected:
  SegmentatorPtr MakeVideoSegmentator() override {
    if (!can_make) return nullptr;
    return std::make_unique<test::ObservedVideoSegmentator>(video_, events);
  }
  SegmentatorPtr MakeAudioSegmentator() override {
    if (!can_make) return nullptr;
    return std::make_unique<test::ObservedAudioSegmentator>(audio_, events);
  }

 private:
  const SegmentatorParameters audio_;
  const SegmentatorParameters video_;
};

TEST(BufferizatorStress, StreamsAndControlInParallel) {
  test::TempDir first(FastTempRoot()), second(FastTempRoot());
  StressBufferizator buffer(first.path());
  buffer.EnableAudio();
  buffer.EnableVideo();
  const std::vector<std::uint8_t> payload(320, 0x55);
  std::atomic<bool> streaming{true};

  std::thread video([&] {
    for (std::uint64_t i = 0; i < 10000; ++i)
      buffer.PushVideoBuffer(std::make_unique<Buffer>(payload.data(), 200, i % 25 == 0, i * kVideoNs, kVideoNs, 1));
  });
  std::thread audio([&] {
    for (std::uint64_t i = 0; i < 20000; ++i)
      buffer.PushAudioBuffer(std::make_unique<Buffer>(payload.data(), 320, 1, i * kAudioNs + 3, kAudioNs, 2));
  });
  std::size_t operations = 0;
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
  EXPECT_GT(operations, 100u);
  EXPECT_EQ(creates, closes);
}

}  // namespace
}  // namespace segmentation

#pragma once

// A pre-record buffer whose segmentators write real chunk files into one
// directory (8 kHz 16-bit mono audio, 25 fps video) and report to a
// RecordedEvents collection; segmentators can be refused, as a dispatcher
// without a mount point refuses them.

#include <atomic>
#include <memory>
#include <string>

#include "bufferizator.h"
#include "observed_segmentator.h"

namespace segmentation::test {

class FileBufferizator : public Bufferizator {
 public:
  FileBufferizator(unsigned long long window, const std::string& directory, std::uint32_t chunk_seconds = 60)
      : Bufferizator(window),
        audio_(AudioParameters(8000, 1, 16, chunk_seconds, directory)),
        video_(VideoParameters(25, 1, chunk_seconds, directory)) {}
  ~FileBufferizator() override { Stop(); }

  std::atomic<bool> can_make{true};
  RecordedEvents events;

 protected:
  SegmentatorPtr MakeVideoSegmentator() override {
    if (!can_make) return nullptr;
    return std::make_unique<ObservedVideoSegmentator>(video_, events);
  }
  SegmentatorPtr MakeAudioSegmentator() override {
    if (!can_make) return nullptr;
    return std::make_unique<ObservedAudioSegmentator>(audio_, events);
  }

 private:
  const SegmentatorParameters audio_;
  const SegmentatorParameters video_;
};

}  // namespace segmentation::test

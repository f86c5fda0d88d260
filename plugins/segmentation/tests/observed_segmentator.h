/*
 * Wraps an audio or video segmentator so that each chunk writer it makes is attached to a
 * RecordedEvents collection, and builds the parameter sets that tests pass to such segmentators.
 * Only a reference to the collection is kept, so the collection must outlive the segmentator and
 * every writer attached to it.
 */
#pragma once

// A segmentator whose chunk writers report to a RecordedEvents collection.

#include <memory>

#include "recorded_events.h"
#include "segmentators.h"

namespace segmentation::test {

template <class Base>
class ObservedSegmentator : public Base {
 public:
  // Any extra constructor arguments are copied and passed to the base after the parameters.
  template <class... Extra>
  ObservedSegmentator(const SegmentatorParameters& parameters, RecordedEvents& events, Extra... extra)
      : Base(parameters, extra...), events_(events) {}

 protected:
  std::unique_ptr<InterfaceWriterEmitter> MakeWriter() override {
    auto writer = Base::MakeWriter();
    // The writer is attached before it is returned, so every writer the base makes passes through
    // here; a null writer would be dereferenced.
    events_.Attach(*writer);
    return writer;
  }

 private:
  RecordedEvents& events_;
};

using ObservedAudioSegmentator = ObservedSegmentator<AudioSegmentator>;
using ObservedVideoSegmentator = ObservedSegmentator<VideoSegmentator>;

// The rate_denominator field is left as the struct initialises it.
inline SegmentatorParameters AudioParameters(std::uint32_t rate, std::uint32_t channels, std::uint32_t bits,
                                             std::uint32_t duration, const std::string& mount_point = "",
                                             const std::string& extension = "pcm16_3") {
  SegmentatorParameters parameters;
  parameters.rate = rate;
  parameters.channels = channels;
  parameters.bits = bits;
  parameters.duration = duration;
  parameters.mount_point = mount_point;
  parameters.extension = extension;
  return parameters;
}

// The channels and bits fields are left as the struct initialises them; the file bufferizator
// passes 25 and 1 for 25 fps.
inline SegmentatorParameters VideoParameters(std::uint32_t rate, std::uint32_t denominator, std::uint32_t duration,
                                             const std::string& mount_point = "",
                                             const std::string& extension = "h264_3") {
  SegmentatorParameters parameters;
  parameters.rate = rate;
  parameters.rate_denominator = denominator;
  parameters.duration = duration;
  parameters.mount_point = mount_point;
  parameters.extension = extension;
  return parameters;
}

}  // namespace segmentation::test

// Level measurements of the motion and sound detectors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorn::board {

// A detection zone in pixels. A zone without width or height covers the
// whole picture; a zone reaching past the picture is cut to it.
struct Zone {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// Mean absolute change of the luma plane inside the zone between two
// consecutive frames, in percent of full scale (0 to 100).
class LumaChangeMeter {
 public:
  void SetZone(const Zone& zone);
  // Forgets the previous frame (new caps, new segment).
  void Reset();
  // Returns 0 for the first frame of a series and for an empty zone.
  double Measure(const uint8_t* luma, int stride, int width, int height);

 private:
  Zone zone_;
  std::vector<uint8_t> previous_;
  int previous_width_ = 0;
  int previous_height_ = 0;
};

// Level of a block of signed 16-bit samples.
struct SoundLevel {
  double dbfs;  // RMS relative to full scale, never below kSilenceDbfs
  int32_t raw;  // RMS in sample units, 0 to 32768
};

inline constexpr double kSilenceDbfs = -96.0;

SoundLevel MeasureSoundLevel(const int16_t* samples, size_t count);

}  // namespace vorn::board

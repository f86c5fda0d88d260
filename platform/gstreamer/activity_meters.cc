/*
 * Measures motion as the mean absolute luma change inside a clipped zone between consecutive
 * frames, and measures sound as the RMS of a block of 16-bit samples. The motion meter keeps a
 * copy of the last zone's pixels and its size as state. SetZone and Reset both clear that copy, so
 * the next Measure only refills it and returns 0.
 */
#include "activity_meters.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace vorn::board {

namespace {

struct Rect {
  int x0, y0, x1, y1;  // x1, y1 exclusive
  bool empty() const { return x1 <= x0 || y1 <= y0; }
};

// Example: a zone with x -10 and width 50 on a picture 32 wide gives x0 0 and x1 clamp(40, 0, 32)
// = 32; the 64-bit sum keeps x plus width from overflowing int.
Rect ClipZone(const Zone& zone, int width, int height) {
  if (zone.width <= 0 || zone.height <= 0) return {0, 0, width, height};
  const int x0 = std::clamp(zone.x, 0, width);
  const int y0 = std::clamp(zone.y, 0, height);
  const int x1 = static_cast<int>(std::clamp<int64_t>(int64_t{zone.x} + zone.width, x0, width));
  const int y1 = static_cast<int>(std::clamp<int64_t>(int64_t{zone.y} + zone.height, y0, height));
  return {x0, y0, x1, y1};
}

}  // namespace

void LumaChangeMeter::SetZone(const Zone& zone) {
  zone_ = zone;
  Reset();
}

void LumaChangeMeter::Reset() {
  previous_.clear();
  previous_width_ = 0;
  previous_height_ = 0;
}

double LumaChangeMeter::Measure(const uint8_t* luma, int stride, int width, int height) {
  const Rect rect = ClipZone(zone_, width, height);
  if (rect.empty()) return 0.0;
  const int w = rect.x1 - rect.x0;
  const int h = rect.y1 - rect.y0;
  // Only a previous frame with the same clipped size is compared; any change of zone or picture
  // size starts a new series.
  const bool comparable = previous_width_ == w && previous_height_ == h;
  previous_.resize(static_cast<size_t>(w) * h);

  uint64_t sum = 0;
  for (int row = 0; row < h; ++row) {
    const uint8_t* line = luma + static_cast<ptrdiff_t>(rect.y0 + row) * stride + rect.x0;
    uint8_t* kept = previous_.data() + static_cast<size_t>(row) * w;
    if (comparable) {
      for (int col = 0; col < w; ++col) sum += static_cast<uint64_t>(std::abs(line[col] - kept[col]));
    }
    // The row is copied after it is compared, so each row is measured against the old frame before
    // being overwritten.
    std::copy(line, line + w, kept);
  }
  previous_width_ = w;
  previous_height_ = h;
  if (!comparable) return 0.0;
  // Scaled so that every pixel going from 0 to 255 gives 100.
  return 100.0 * static_cast<double>(sum) / (255.0 * static_cast<double>(w) * h);
}

SoundLevel MeasureSoundLevel(const int16_t* samples, size_t count) {
  if (count == 0) return {kSilenceDbfs, 0};
  double energy = 0.0;
  for (size_t i = 0; i < count; ++i) energy += static_cast<double>(samples[i]) * samples[i];
  const double rms = std::sqrt(energy / static_cast<double>(count));
  // Full scale is 32768, so a block that is constantly -32768 has an RMS of 32768 and 0 dBFS; an
  // all-zero block gives kSilenceDbfs instead of the log of zero.
  const double dbfs = rms > 0.0 ? 20.0 * std::log10(rms / 32768.0) : kSilenceDbfs;
  return {std::max(dbfs, kSilenceDbfs), static_cast<int32_t>(std::lround(rms))};
}

}  // namespace vorn::board

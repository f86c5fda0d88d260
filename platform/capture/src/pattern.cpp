// The moving test picture of the stand-in.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "mcfw/standin.h"

namespace {

constexpr std::uint32_t kSquareSide = 64;
constexpr std::uint32_t kSquareStep = 8;
constexpr std::uint32_t kStripeStep = 4;
constexpr std::uint8_t kWhite = 235;
constexpr std::uint8_t kTint[2][2] = {{128, 128}, {96, 160}};  // U, V per channel
constexpr std::size_t kNumberBytes = 8;

}  // namespace

// Luma is a diagonal ramp shifted by 4 per frame number, with a 64-pixel white square moving 8
// pixels right per frame. Chroma is a flat tint chosen by channel parity, and the first 8 bytes
// carry the frame number little-endian.
extern "C" void mcfw_standin_draw_frame(uint8_t* data, uint32_t width, uint32_t height,
                                        uint32_t channel, uint32_t number) {
  const std::size_t w = width;
  const std::size_t h = height;
  const std::uint32_t shift = kStripeStep * number;
  for (std::size_t y = 0; y < h; ++y) {
    std::uint8_t* row = data + y * w;
    for (std::size_t x = 0; x < w; ++x) row[x] = std::uint8_t(x + y + shift);
  }
  if (w > kSquareSide && h > kSquareSide) {
    // The square wraps inside the width: width 720 and frame 100 give 800 % 656 = 144.
    const std::size_t left = (std::size_t(kSquareStep) * number) % (w - kSquareSide);
    const std::size_t top = (channel == 0 ? h / 4 : h / 2) % (h - kSquareSide);
    for (std::size_t y = top; y < top + kSquareSide; ++y) std::memset(data + y * w + left, kWhite, kSquareSide);
  }
  const auto& tint = kTint[channel % 2];
  std::uint8_t* uv = data + w * h;
  const std::size_t uv_bytes = w * h / 2;
  // Stops before an odd last byte so each U, V pair stays in range.
  for (std::size_t i = 0; i + 1 < uv_bytes; i += 2) {
    uv[i] = tint[0];
    uv[i + 1] = tint[1];
  }
  if (w * h >= kNumberBytes) {
    std::uint64_t n = number;
    for (std::size_t i = 0; i < kNumberBytes; ++i, n >>= 8) data[i] = std::uint8_t(n);
  }
}

extern "C" uint64_t mcfw_standin_frame_number(const uint8_t* data) {
  std::uint64_t n = 0;
  // Reads back the little-endian number that mcfw_standin_draw_frame writes into the first 8
  // bytes.
  for (std::size_t i = kNumberBytes; i-- > 0;) n = (n << 8) | data[i];
  return n;
}

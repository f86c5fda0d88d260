#pragma once

#include <cstdint>

namespace segmentation {

// One media buffer as it travels through the element. A plain Buffer owns
// nothing: it is a view on bytes kept elsewhere (a GStreamer mapping, an
// index record, a part of another buffer).
class Buffer {
 public:
  Buffer() = default;
  Buffer(const std::uint8_t* bytes, std::uint64_t length, std::uint8_t isKey, std::uint64_t start,
         std::uint64_t span, std::uint8_t cutUnit)
      : data(bytes), size(length), key(isKey), pts(start), duration(span), unit(cutUnit) {}
  Buffer(const Buffer&) = default;
  Buffer& operator=(const Buffer&) = default;
  virtual ~Buffer() = default;

  const std::uint8_t* data = nullptr;
  std::uint64_t size = 0;
  std::uint8_t key = 0;        // 1 when the buffer starts a decodable unit
  std::uint64_t pts = 0;       // nanoseconds
  std::uint64_t duration = 0;  // nanoseconds
  std::uint8_t unit = 1;       // bytes a cut inside the payload is rounded to
};

}  // namespace segmentation

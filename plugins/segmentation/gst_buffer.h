#pragma once

#include <gst/gst.h>

#include "buffer.h"

namespace segmentation {

// A Buffer that owns one GStreamer buffer and keeps it mapped for reading
// until it has been written.
class GSTBuffer : public Buffer {
 public:
  // Takes over the reference; throws std::runtime_error("Can't get buffer
  // map") after dropping it when the buffer cannot be mapped.
  GSTBuffer(GstBuffer* buffer, std::uint8_t unit);
  ~GSTBuffer() override;
  GSTBuffer(const GSTBuffer&) = delete;
  GSTBuffer& operator=(const GSTBuffer&) = delete;

 private:
  GstBuffer* buffer_;
  GstMapInfo map_{};
};

}  // namespace segmentation

/*
 * Wraps one mapped GStreamer buffer as a Buffer, filling its fields once from the buffer's flags
 * and timestamps.
 */
#include "gst_buffer.h"

#include <stdexcept>

namespace segmentation {

GSTBuffer::GSTBuffer(GstBuffer* buffer, std::uint8_t unit_bytes) : buffer_(buffer) {
  if (!gst_buffer_map(buffer_, &map_, GST_MAP_READ)) {
    // The destructor never runs after a throw here, so the reference is dropped now.
    gst_buffer_unref(buffer_);
    throw std::runtime_error("Can't get buffer map");
  }
  data = map_.data;
  size = map_.size;
  key = GST_BUFFER_FLAG_IS_SET(buffer_, GST_BUFFER_FLAG_DELTA_UNIT) ? 0 : 1;
  pts = GST_BUFFER_PTS(buffer_);
  // A buffer without a duration adds none to the chunk's total.
  duration = GST_BUFFER_DURATION_IS_VALID(buffer_) ? GST_BUFFER_DURATION(buffer_) : 0;
  unit = unit_bytes;
}

GSTBuffer::~GSTBuffer() {
  gst_buffer_unmap(buffer_, &map_);
  gst_buffer_unref(buffer_);
}

}  // namespace segmentation

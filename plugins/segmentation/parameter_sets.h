#pragma once

#include <cstdint>
#include <vector>

#include "buffer.h"

namespace segmentation {

// The H.264 parameter sets (SPS and PPS) a video stream has announced, kept
// so that every chunk can begin with them: a chunk is played and exported
// on its own. Encoders announce them in front of their key frames, in the
// same buffer, or in buffers of their own flagged as headers, and may do so
// only once at the start of the stream. Only H.264 byte-stream data (Annex
// B, NAL units behind start codes) holds any; other data (JPEG) holds none.
class ParameterSets {
 public:
  // Takes the parameter sets that the buffer carries in front of its first
  // picture; each replaces a kept set of the same kind and id.
  void Learn(const Buffer& buffer);
  bool Empty() const { return sets_.empty(); }
  // Whether the buffer carries an SPS and a PPS in front of its picture.
  static bool LeadsWithSets(const Buffer& buffer);
  // Whether the buffer holds a coded picture (a slice).
  static bool CarriesPicture(const Buffer& buffer);
  // The kept sets, SPS first, each behind a four-byte start code.
  std::vector<std::uint8_t> Bytes() const;

 private:
  struct Set {
    int type;
    std::uint32_t id;
    std::vector<std::uint8_t> unit;  // the NAL unit without start code
  };
  std::vector<Set> sets_;
};

}  // namespace segmentation

/*
 * Splits one Annex B H.264 access unit at its three-byte start codes into SPS/PPS units and
 * everything else, keeping their order. Bytes before the first start code go to the rest.
 */
#include "h264_headers.h"

#include <algorithm>
#include <iterator>

namespace vorn::board {

AccessUnitParts SplitParameterSets(const std::uint8_t* data, std::size_t size) {
  static constexpr std::uint8_t kStartCode[] = {0, 0, 1};
  const std::uint8_t* const end = data + size;
  const auto next_unit = [end](const std::uint8_t* from) {
    return std::search(from, end, std::begin(kStartCode), std::end(kStartCode));
  };
  AccessUnitParts parts;
  const std::uint8_t* unit = next_unit(data);
  parts.rest.assign(data, unit);
  while (unit != end) {
    const std::uint8_t* header = unit + sizeof kStartCode;
    // The low five bits of the NAL header give the unit type. A start code at the very end counts
    // as type 0.
    const int type = header < end ? (*header & 0x1F) : 0;
    // The picture (a coded slice) and whatever follows it stay together.
    const std::uint8_t* unit_end = type >= 1 && type <= 5 ? end : next_unit(header);
    // Types 7 and 8 are SPS and PPS. Type 1 to 5 slices take all bytes up to the end.
    std::vector<std::uint8_t>& part = type == 7 || type == 8 ? parts.parameter_sets : parts.rest;
    part.insert(part.end(), unit, unit_end);
    unit = unit_end;
  }
  return parts;
}

}  // namespace vorn::board

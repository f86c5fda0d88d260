// The two ways the board's encoder can announce its H.264 parameter sets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorn::board {

// An access unit of an H.264 byte stream taken apart: the SPS and PPS units
// in front of its picture, and everything else in its order. Each part keeps
// its units' start codes, so each is a byte stream of its own.
struct AccessUnitParts {
  std::vector<std::uint8_t> parameter_sets;  // empty when the unit carries none
  std::vector<std::uint8_t> rest;
};

AccessUnitParts SplitParameterSets(const std::uint8_t* data, std::size_t size);

}  // namespace vorn::board

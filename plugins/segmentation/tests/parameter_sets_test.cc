#include "parameter_sets.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

namespace segmentation {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Join(std::initializer_list<Bytes> units) {
  Bytes bytes;
  for (const Bytes& unit : units) bytes.insert(bytes.end(), unit.begin(), unit.end());
  return bytes;
}

Buffer View(const Bytes& bytes) { return Buffer(bytes.data(), bytes.size(), 1, 0, 0, 1); }

// SPS id 0 (ue "1") after profile, flags and level; PPS ids 0 ("1") and 1
// ("010"), each referring to SPS 0.
const Bytes kSps = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1E, 0x95, 0xA8};
const Bytes kSpsAgain = {0, 0, 1, 0x67, 0x42, 0x00, 0x28, 0x95, 0xB0, 0x00, 0x00};  // 3-byte start, trailing zeros
const Bytes kPps0 = {0, 0, 0, 1, 0x68, 0xCE, 0x38, 0x80};
const Bytes kPps1 = {0, 0, 0, 1, 0x68, 0x53, 0x80};
const Bytes kIdr = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x00, 0x01, 0x67, 0x00};  // its data is not looked into
const Bytes kAud = {0, 0, 0, 1, 0x09, 0xF0};

TEST(ParameterSets, KeepsTheNewestSetOfEachKindAndId) {
  ParameterSets sets;
  EXPECT_TRUE(sets.Empty());
  const Bytes in_band = Join({kAud, kSps, kPps0, kIdr});
  sets.Learn(View(in_band));
  EXPECT_EQ(sets.Bytes(), Join({kSps, kPps0}));
  EXPECT_TRUE(ParameterSets::LeadsWithSets(View(in_band)));
  EXPECT_TRUE(ParameterSets::CarriesPicture(View(in_band)));

  // A header buffer: a second PPS joins, a new SPS 0 takes the old one's place.
  const Bytes header = Join({kPps1, kSpsAgain});
  sets.Learn(View(header));
  EXPECT_FALSE(ParameterSets::CarriesPicture(View(header)));
  EXPECT_FALSE(ParameterSets::LeadsWithSets(View(kIdr)));
  const Bytes newest_sps = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x28, 0x95, 0xB0};
  EXPECT_EQ(sets.Bytes(), Join({newest_sps, kPps0, kPps1}));

  // Data that is no byte stream (a JPEG image) holds no sets.
  ParameterSets jpeg;
  const Bytes image = {0xFF, 0xD8, 0x00, 0x00, 0x01, 0x67, 0x42, 0xFF, 0xD9};
  jpeg.Learn(View(image));
  EXPECT_TRUE(jpeg.Empty());
  EXPECT_FALSE(ParameterSets::CarriesPicture(View(image)));
}

}  // namespace
}  // namespace segmentation

#include "parameter_sets.h"

#include <algorithm>
#include <cstddef>

namespace segmentation {
namespace {

constexpr int kFirstPictureType = 1;  // coded slice
constexpr int kLastPictureType = 5;   // coded slice of an IDR picture
constexpr int kSpsType = 7;
constexpr int kPpsType = 8;
constexpr std::uint8_t kStartCode[] = {0, 0, 0, 1};
constexpr std::size_t kNoStartCode = static_cast<std::size_t>(-1);

struct NalUnit {
  const std::uint8_t* data;  // from the NAL header byte on
  std::size_t size;          // up to the next start code; to the end for a picture
  int type;
};

bool IsPicture(int type) { return type >= kFirstPictureType && type <= kLastPictureType; }

// The position just past the next start code (00 00 01) at or after `from`,
// or kNoStartCode.
std::size_t StartCodeEnd(const std::uint8_t* data, std::size_t size, std::size_t from) {
  for (std::size_t i = from; i + 3 <= size; ++i) {
    if (data[i + 2] > 1) {
      i += 2;  // no start code begins at i, i + 1 or i + 2
    } else if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      return i + 3;
    }
  }
  return kNoStartCode;
}

// Calls visit(unit) for the NAL units of a byte stream up to and including
// its first picture, whose end is not looked for (the slice data is not
// scanned). Data that does not begin with a start code holds none.
template <class Visit>
void ForEachLeadingUnit(const Buffer& buffer, Visit visit) {
  const std::uint8_t* data = buffer.data;
  const std::size_t size = buffer.size;
  std::size_t zeros = 0;
  while (zeros < size && data[zeros] == 0) ++zeros;
  if (zeros < 2 || zeros >= size || data[zeros] != 1) return;
  for (std::size_t begin = zeros + 1; begin < size;) {
    const int type = data[begin] & 0x1F;
    if (IsPicture(type)) {
      visit(NalUnit{data + begin, size - begin, type});
      return;
    }
    const std::size_t next = StartCodeEnd(data, size, begin);
    std::size_t end = next == kNoStartCode ? size : next - 3;
    while (end > begin && data[end - 1] == 0) --end;  // zeros before a start code belong to it
    visit(NalUnit{data + begin, end - begin, type});
    if (next == kNoStartCode) return;
    begin = next;
  }
}

// An unsigned Exp-Golomb number starting `bit` bits into the unit; the
// start of each set holds its id this way. Bits past the end read as 1.
std::uint32_t ReadUnsignedGolomb(const NalUnit& unit, std::size_t bit) {
  const auto bit_at = [&unit](std::size_t at) {
    return at / 8 < unit.size ? (unit.data[at / 8] >> (7 - at % 8)) & 1 : 1;
  };
  int zeros = 0;
  while (zeros < 31 && bit_at(bit) == 0) {
    ++zeros;
    ++bit;
  }
  ++bit;
  std::uint32_t suffix = 0;
  for (int i = 0; i < zeros; ++i) suffix = suffix << 1 | static_cast<std::uint32_t>(bit_at(bit++));
  return (std::uint32_t{1} << zeros) - 1 + suffix;
}

}  // namespace

void ParameterSets::Learn(const Buffer& buffer) {
  ForEachLeadingUnit(buffer, [this](const NalUnit& unit) {
    if ((unit.type != kSpsType && unit.type != kPpsType) || unit.size < 2) return;
    // The SPS id follows profile, constraint flags and level; the PPS id
    // comes first.
    const std::uint32_t id = ReadUnsignedGolomb(unit, unit.type == kSpsType ? 32 : 8);
    std::vector<std::uint8_t> bytes(unit.data, unit.data + unit.size);
    const auto kept = std::find_if(sets_.begin(), sets_.end(),
                                   [&](const Set& set) { return set.type == unit.type && set.id == id; });
    if (kept == sets_.end()) {
      sets_.push_back({unit.type, id, std::move(bytes)});
    } else if (kept->unit != bytes) {
      kept->unit = std::move(bytes);
    }
  });
}

bool ParameterSets::LeadsWithSets(const Buffer& buffer) {
  bool sps = false, pps = false;
  ForEachLeadingUnit(buffer, [&](const NalUnit& unit) {
    sps = sps || unit.type == kSpsType;
    pps = pps || unit.type == kPpsType;
  });
  return sps && pps;
}

bool ParameterSets::CarriesPicture(const Buffer& buffer) {
  bool picture = false;
  ForEachLeadingUnit(buffer, [&picture](const NalUnit& unit) { picture = picture || IsPicture(unit.type); });
  return picture;
}

std::vector<std::uint8_t> ParameterSets::Bytes() const {
  std::vector<std::uint8_t> bytes;
  for (const int type : {kSpsType, kPpsType}) {
    for (const Set& set : sets_) {
      if (set.type != type) continue;
      bytes.insert(bytes.end(), std::begin(kStartCode), std::end(kStartCode));
      bytes.insert(bytes.end(), set.unit.begin(), set.unit.end());
    }
  }
  return bytes;
}

}  // namespace segmentation

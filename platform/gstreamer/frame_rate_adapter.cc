/*
 * Converts frame rates by mapping each input time stamp to the output slots it covers on a grid
 * anchored at a frame. SetRate and Reset drop the anchor. Place moves next_index_ past every slot
 * it returns, so each slot is handed out once.
 */
#include "frame_rate_adapter.h"

namespace vorn::board {

namespace {
constexpr uint64_t kSecondNs = 1000000000ull;
}

void FrameRateAdapter::SetRate(int numerator, int denominator) {
  if (numerator <= 0 || denominator <= 0) {
    numerator_ = 0;
    denominator_ = 1;
    period_ns_ = 0;
  } else {
    numerator_ = numerator;
    denominator_ = denominator;
    // Example: 30000/1001 gives 33366666 ns, truncated; slot times come from SlotTime, not from
    // this period.
    period_ns_ = kSecondNs * static_cast<uint64_t>(denominator) / static_cast<uint64_t>(numerator);
  }
  Reset();
}

void FrameRateAdapter::Reset() {
  anchor_ns_.reset();
  next_index_ = 0;
}

uint64_t FrameRateAdapter::SlotTime(uint64_t index) const {
  // Exact multiples of the rate, so that rounding never accumulates.
  const unsigned __int128 offset = static_cast<unsigned __int128>(index) * kSecondNs * denominator_ / numerator_;
  return *anchor_ns_ + static_cast<uint64_t>(offset);
}

std::vector<uint64_t> FrameRateAdapter::Place(uint64_t pts_ns, uint64_t input_period_ns) {
  if (!active()) return {pts_ns};
  if (!anchor_ns_) {
    anchor_ns_ = pts_ns;
    next_index_ = 0;
  }
  const uint64_t reach = pts_ns + input_period_ns / 2;
  // The grid restarts when a frame comes before the anchor or lies more than a second past the
  // next slot.
  if (pts_ns < *anchor_ns_ || pts_ns > SlotTime(next_index_) + kSecondNs) {
    anchor_ns_ = pts_ns;
    next_index_ = 0;
  }
  std::vector<uint64_t> slots;
  // Example at 10/1 anchored at 0 with 40 ms input: the frame at 0 (reach 20 ms) fills slot 0, the
  // one at 40 ms (reach 60 ms) fills none, and the one at 80 ms (reach 100 ms) fills the 100 ms
  // slot.
  while (SlotTime(next_index_) <= reach) {
    slots.push_back(SlotTime(next_index_));
    ++next_index_;
  }
  return slots;
}

}  // namespace vorn::board

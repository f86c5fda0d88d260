// Frame-rate conversion by time stamps for the synchronization element.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace vorn::board {

// Lays a grid of output slots at the target rate over the incoming time
// stamps and gives every slot the input frame nearest to it: faster input
// loses frames, slower input repeats them. The grid starts at the first
// frame and starts again after a gap of more than a second, so a stalled
// source is not answered with a burst of copies.
class FrameRateAdapter {
 public:
  // numerator 0 (or a denominator of 0) switches conversion off.
  void SetRate(int numerator, int denominator);
  // Starts a new grid at the next frame.
  void Reset();

  bool active() const { return period_ns_ != 0; }
  uint64_t period_ns() const { return period_ns_; }

  // The slot times (ns) that a frame stamped pts_ns fills. input_period_ns
  // is the frame's own duration (0 when unknown): a slot up to half of it
  // after the frame still takes this frame.
  std::vector<uint64_t> Place(uint64_t pts_ns, uint64_t input_period_ns);

 private:
  uint64_t SlotTime(uint64_t index) const;

  int numerator_ = 0;
  int denominator_ = 1;
  uint64_t period_ns_ = 0;
  std::optional<uint64_t> anchor_ns_;
  uint64_t next_index_ = 0;
};

}  // namespace vorn::board

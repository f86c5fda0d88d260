/*
 * Nothing is admitted until a video key frame arrives, if the feed has video, and time is anchored
 * once; after that every buffer passes.
 */
#include "client_feed_gate.h"

namespace vorn::board {

bool ClientFeedGate::Admit(bool is_video, bool key_frame, const std::function<bool()>& anchor_time) {
  if (waits_for_key_frame_ && !(is_video && key_frame)) return false;
  if (!timed_) {
    if (!anchor_time()) return false;
    timed_ = true;
  }
  waits_for_key_frame_ = false;
  return true;
}

}  // namespace vorn::board

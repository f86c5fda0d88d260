// Which of the sink's buffers go to one RTSP client.
#pragma once

#include <functional>

namespace vorn::board {

// A client's picture starts at a key frame and its sound with it; a feed
// without video starts with its first buffer. The first buffer that goes
// also anchors the client's time, which needs its media's clock: a buffer
// that comes before the clock runs is dropped, and a key frame dropped so
// does not count, or the client's picture would start with frames it
// cannot decode.
class ClientFeedGate {
 public:
  explicit ClientFeedGate(bool has_video) : waits_for_key_frame_(has_video) {}

  // Whether the buffer goes to the client. `anchor_time` is asked only for
  // the first buffer that would go, and says whether the client's time
  // could be anchored on it.
  bool Admit(bool is_video, bool key_frame, const std::function<bool()>& anchor_time);

 private:
  bool waits_for_key_frame_;
  bool timed_ = false;
};

}  // namespace vorn::board

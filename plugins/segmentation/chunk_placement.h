#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace segmentation {

// Where the chunks of one recording lie. A chunk is a file of each stream
// with the same counter, and the storage pairs the two by counter on one
// medium. The streams end their chunks at different moments (audio by
// bytes, video at a key frame; at the start the video waits for its first
// key frame), so the mount point can change between the two: the first
// stream to begin chunk n fixes its mount point, and the other stream's
// chunk n follows it there. Shared by the segmentators of one recording; a
// recording that starts again gets a new one.
class ChunkPlacement {
 public:
  // The mount point of chunk `counter`: where its other stream began it, or
  // else `current`, which it then fixes.
  std::string Place(std::uint64_t counter, const std::string& current);
  // The medium at mount_point is being left: chunks begun there are no
  // longer followed there; their other stream takes the current mount point.
  void Forget(const std::string& mount_point);

 private:
  // The streams of a recording are about a chunk apart; a placement this
  // many chunks behind the newest is of no use any more.
  static constexpr std::uint64_t kKeptChunks = 4;

  std::mutex lock_;
  std::map<std::uint64_t, std::string> placed_;  // by chunk counter
};

}  // namespace segmentation

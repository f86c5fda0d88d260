#pragma once

#include <atomic>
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
//
// A medium the recording leaves (full, or taken out of service) is left by
// both streams together: a chunk still open there ends at its stream's next
// buffer (Left), and the counter of a chunk begun there is not taken again
// by the other stream, which goes on with the next counter where the
// recording goes on. So the streams keep their counters in step without the
// recording starting again, and a chunk already begun on the new medium
// goes on.
class ChunkPlacement {
 public:
  // A chunk as its stream placed it.
  struct Chunk {
    std::uint64_t counter = 0;
    std::string mount_point;
    std::uint64_t placed_after = 0;  // leaves counted when it was begun
    std::uint64_t leaves_seen = 0;   // leaves counted when Left last looked
  };

  // The chunk a stream begins next, from `counter` on: where its other
  // stream began it, or else `current`, which it then fixes. A chunk begun
  // on a medium left since is skipped: the next counter is taken.
  Chunk Place(std::uint64_t counter, const std::string& current);
  // The medium at mount_point is left: chunks begun there are no longer
  // followed there, and those still open there end.
  void Leave(const std::string& mount_point);
  // Whether the chunk's medium was left since it was begun. Takes no lock
  // while nothing was left since it last looked.
  bool Left(Chunk& chunk);

 private:
  struct Placed {
    std::string mount_point;
    std::uint64_t placed_after = 0;
  };

  // Under lock_.
  bool LeftSince(const std::string& mount_point, std::uint64_t placed_after) const;

  // The streams of a recording are about a chunk apart; a placement this
  // many chunks behind the newest is of no use any more.
  static constexpr std::uint64_t kKeptChunks = 4;

  std::mutex lock_;
  std::map<std::uint64_t, Placed> placed_;        // by chunk counter
  std::map<std::string, std::uint64_t> left_at_;  // by mount point: the count of its last leave
  std::atomic<std::uint64_t> leaves_{0};          // written under lock_
};

}  // namespace segmentation

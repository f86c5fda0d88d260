/*
 * Pairs both streams' chunks by counter under one mutex: Place reuses or fixes a chunk's mount
 * point, Leave stamps a mount point with a new leave count, and Left compares that stamp with the
 * count the chunk was placed under.
 */
#include "chunk_placement.h"

#include <algorithm>
#include <iterator>

namespace segmentation {

// The comparison is strictly greater: a leave whose count equals placed_after was already counted
// when the chunk was placed, so it does not count.
bool ChunkPlacement::LeftSince(const std::string& mount_point, std::uint64_t placed_after) const {
  const auto left = left_at_.find(mount_point);
  return left != left_at_.end() && left->second > placed_after;
}

ChunkPlacement::Chunk ChunkPlacement::Place(std::uint64_t counter, const std::string& current) {
  std::lock_guard lock(lock_);
  const std::uint64_t leaves = leaves_.load();
  auto placed = placed_.find(counter);
  // The other stream's part of a chunk on a medium left since lies nowhere:
  // this stream goes on with the chunk after it.
  while (placed != placed_.end() && LeftSince(placed->second.mount_point, placed->second.placed_after)) {
    placed = placed_.find(++counter);
  }
  if (placed != placed_.end()) {
    return {counter, placed->second.mount_point, placed->second.placed_after, leaves};
  }
  const std::uint64_t newest = placed_.empty() ? counter : std::max(counter, std::prev(placed_.end())->first);
  // With newest 10 and counter 6, 6 + 4 <= 10, so current is returned unrecorded, because the
  // erase below would drop the entry at once.
  if (counter + kKeptChunks <= newest) return {counter, current, leaves, leaves};
  placed_.emplace(counter, Placed{current, leaves});
  std::erase_if(placed_, [newest](const auto& entry) { return entry.first + kKeptChunks <= newest; });
  return {counter, current, leaves, leaves};
}

void ChunkPlacement::Leave(const std::string& mount_point) {
  std::lock_guard lock(lock_);
  const std::uint64_t leaves = leaves_.load() + 1;
  left_at_[mount_point] = leaves;
  leaves_.store(leaves);
}

bool ChunkPlacement::Left(Chunk& chunk) {
  // Leave stores leaves_ only after writing left_at_, so an unchanged count means nothing was left
  // since the last look.
  if (leaves_.load() == chunk.leaves_seen) return false;
  std::lock_guard lock(lock_);
  chunk.leaves_seen = leaves_.load();
  return LeftSince(chunk.mount_point, chunk.placed_after);
}

}  // namespace segmentation

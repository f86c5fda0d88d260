#include "chunk_placement.h"

#include <algorithm>
#include <iterator>

namespace segmentation {

std::string ChunkPlacement::Place(std::uint64_t counter, const std::string& current) {
  std::lock_guard lock(lock_);
  if (const auto placed = placed_.find(counter); placed != placed_.end()) return placed->second;
  const std::uint64_t newest = placed_.empty() ? counter : std::max(counter, std::prev(placed_.end())->first);
  if (counter + kKeptChunks <= newest) return current;
  placed_.emplace(counter, current);
  std::erase_if(placed_, [newest](const auto& placed) { return placed.first + kKeptChunks <= newest; });
  return current;
}

void ChunkPlacement::Forget(const std::string& mount_point) {
  std::lock_guard lock(lock_);
  std::erase_if(placed_, [&mount_point](const auto& placed) { return placed.second == mount_point; });
}

}  // namespace segmentation

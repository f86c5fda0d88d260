/*
 * Keeps each channel's fixed set of NV12 frame buffers with a free list of slot indices, and maps
 * the data address of each handed-out frame to the pool that owns it. The capture takes slots with
 * Acquire. A queue get records the frame in HandedOutFrames. The frame object takes that pool
 * reference out, and when it is freed, FrameReturned puts the slot back and lowers the counters.
 */
#include "frame_pool.h"

#include <glib.h>

#include "mcfw/capture.h"
#include "counters.h"

namespace mcfw {

FramePool::FramePool(std::uint32_t width, std::uint32_t height, unsigned count)
    : width_(width), height_(height) {
  // NV12 size is full-resolution luma plus half as many chroma bytes, e.g. 720x576 gives 414720 +
  // 207360 = 622080 bytes.
  const std::size_t bytes = std::size_t(width) * height + std::size_t(width) * height / 2;
  frames_.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    frames_.emplace_back(bytes);
    // Indices are pushed in reverse, so Acquire, which pops from the back, hands out slot 0 first.
    free_.push_back(count - 1 - i);
  }
}

std::optional<unsigned> FramePool::Acquire() {
  std::lock_guard lock(mutex_);
  if (free_.empty()) return std::nullopt;
  const unsigned index = free_.back();
  free_.pop_back();
  return index;
}

void FramePool::Release(unsigned index) {
  std::lock_guard lock(mutex_);
  free_.push_back(index);
}

HandedOutFrames& HandedOutFrames::Instance() {
  static HandedOutFrames instance;
  return instance;
}

void HandedOutFrames::Add(void* data, std::shared_ptr<FramePool> pool) {
  std::lock_guard lock(mutex_);
  frames_[data] = std::move(pool);
}

std::shared_ptr<FramePool> HandedOutFrames::Take(void* data) {
  std::lock_guard lock(mutex_);
  auto it = frames_.find(data);
  if (it == frames_.end()) return nullptr;
  auto pool = std::move(it->second);
  frames_.erase(it);
  return pool;
}

void FrameReturned(FramePool& pool, unsigned index) {
  pool.Release(index);
  Counters::Instance().frames_out.fetch_sub(1);
  g_atomic_int_add(&full_framebuf_count, -1);
}

}  // namespace mcfw

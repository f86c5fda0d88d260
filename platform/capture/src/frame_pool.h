// Frame memory of one capture channel, and the record of frames handed out.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace mcfw {

// Fixed set of NV12 frames of one size.  Frames still held by consumers
// keep the pool alive after the capture that made it is gone.
class FramePool {
 public:
  FramePool(std::uint32_t width, std::uint32_t height, unsigned count);
  FramePool(const FramePool&) = delete;
  FramePool& operator=(const FramePool&) = delete;

  std::optional<unsigned> Acquire();
  void Release(unsigned index);
  std::uint8_t* Data(unsigned index) { return frames_[index].data(); }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  unsigned size() const { return unsigned(frames_.size()); }

 private:
  const std::uint32_t width_;
  const std::uint32_t height_;
  std::vector<std::vector<std::uint8_t>> frames_;
  std::mutex mutex_;
  std::vector<unsigned> free_;
};

// Frames that a queue handed out and that no frame object holds yet, by
// data address: the frame object takes its pool from here.
class HandedOutFrames {
 public:
  static HandedOutFrames& Instance();
  void Add(void* data, std::shared_ptr<FramePool> pool);
  std::shared_ptr<FramePool> Take(void* data);

 private:
  std::mutex mutex_;
  std::unordered_map<void*, std::shared_ptr<FramePool>> frames_;
};

// Called when a frame comes back from its consumer.
void FrameReturned(FramePool& pool, unsigned index);

}  // namespace mcfw

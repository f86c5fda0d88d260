// Capture settings and injected faults, read from the environment when a
// capture is created.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace mcfw {

struct FrameSize {
  std::uint32_t width;
  std::uint32_t height;
};

struct StandinSettings {
  bool fail_create = false;
  bool fail_start = false;
  bool fail_stop = false;
  std::optional<std::uint32_t> queue_fail_after;  // frames per channel
  std::optional<std::uint32_t> queue_fail_channel;  // only this channel fails
  std::optional<std::uint32_t> stall_after;       // frames per channel
  std::uint32_t stall_ms = 0;
  std::optional<std::string> hold_file;  // no frame while it exists
  std::optional<std::uint32_t> timestamp_start_ms;
  std::optional<FrameSize> frame_size;
  unsigned buffers = 8;

  static StandinSettings FromEnvironment();
};

}  // namespace mcfw

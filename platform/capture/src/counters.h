// Counters the stand-in keeps for tests.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "mcfw/capture.h"

namespace mcfw {

// Process-wide atomic counters. Create resets captured and dropped per channel; frames_out and
// queue_get_calls run for the life of the process.
struct Counters {
  static Counters& Instance() {
    static Counters counters;
    return counters;
  }
  std::atomic<int> frames_out{0};
  std::atomic<std::uint64_t> queue_get_calls{0};
  std::array<std::atomic<std::uint32_t>, MCFW_CAPTURE_CHANNELS> captured{};
  std::array<std::atomic<std::uint32_t>, MCFW_CAPTURE_CHANNELS> dropped{};
};

}  // namespace mcfw

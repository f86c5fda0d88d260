#pragma once
// Whether the analogue inputs of a source carry a usable signal: the video
// decoder's lock state and the microphone's supply current, both read over
// I2C bus 1 while the probe holds the bus.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "common/variant.h"

// Result of VideoStateEnable.
enum VIDEO_SYNC_STATE : int {
    VIDEO_SYNC_LOCKED = 0,  // decoder locked, or the source is disabled
    VIDEO_SYNC_LOST = 1,    // enabled source without lock (logged as VIDEO_SYNC_OFF)
};

// First member of the result of AudioStateEnable.
enum AUDIO_CURRENT_STATE : int {
    AUDIO_CURRENT_NORMAL = 0,  // or not measured
    AUDIO_CURRENT_LOW = 1,     // logged as AUDIO_LOW
    AUDIO_CURRENT_HIGH = 2,    // logged as AUDIO_HIGH
};

// What the probes read besides the bus.
struct ProbeSettingsSource {
    // The board's hardware revision (boot-loader variable "revision").
    std::function<int()> hardwareRevision;
    // The one config.db row of `table` whose `idColumn` equals the id, read
    // through a lock handle released before returning; the empty Variant
    // when there is none. Errors leave as thrown.
    std::function<Variant(const std::string& table, const std::string& idColumn, std::int64_t id)> readSourceRow;
};

// Reads the status register (0x88) of the source's decoder (0x5C for source
// 0, 0x5D otherwise), then "video_enable" of its "video_source_list" row.
VIDEO_SYNC_STATE VideoStateEnable(std::int64_t videoSourceId, const ProbeSettingsSource& settings);

// Measures the microphone supply current of the source through the converter
// at 0x48 when the microphone is powered, the source enabled and the board
// able to measure; {state, mean} or {normal, 0} when nothing is measured.
std::pair<AUDIO_CURRENT_STATE, long long> AudioStateEnable(std::int64_t audioSourceId,
                                                           const ProbeSettingsSource& settings);

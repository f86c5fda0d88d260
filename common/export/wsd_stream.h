#pragma once
// WSD export: a fixed header describing the recording station and the
// recording, an optional extension, then the bare samples.

#include <cstdint>
#include <string>

#include "common/export/audio_source.h"
#include "common/export/stream.h"

namespace Export {

// What the export request tells about the recording; numbers 0 and texts
// empty by default.
struct WsdInfo {
    int32_t start_time = 0;  // seconds since 1970-01-01 UTC
    int32_t station_type = 0;
    int32_t station_mode = 0;
    int32_t compression_type = 0;
    int16_t team_index = 0;
    int16_t station_index = 0;
    int16_t channel_index = 0;
    int16_t spare = 0;
    std::string operator_name;
    std::string registration_number;
    std::string number_a;
    std::string number_b;
    std::string sms;
};

class WsdStream : public Stream {
public:
    // Sets the source's output codec from the compression type (0: 16-bit PCM,
    // 1: level-table codes, 2: A-law level codes, other: unchanged); the source
    // keeps it. No bounds are checked: an empty or reversed range gives no
    // segment.
    WsdStream(AudioSource* audio, double start, double end, const WsdInfo& info);

    const WsdInfo& GetInfo() const { return info_; }

private:
    WsdInfo info_;
};

} // namespace Export

#pragma once
// The watch over the board's analogue inputs, one pass a second on the
// "media_state" thread: a microphone whose supply current leaves (or comes
// back to) its normal range and a video input that loses its sync lock are
// logged once per change.

#include <array>
#include <cstdint>
#include <functional>
#include <utility>

#include "common/devices/signal_probes.h"

namespace vorn {

class MediaStateWatch {
public:
    struct Probes {
        std::function<std::pair<AUDIO_CURRENT_STATE, long long>(std::int64_t audioSourceId)> audio;
        std::function<VIDEO_SYNC_STATE(std::int64_t videoSourceId)> video;
    };
    static constexpr int kSources = 2;

    // The board's probes, with the settings of config.db.
    static Probes BoardProbes();

    explicit MediaStateWatch(Probes probes = BoardProbes());

    // One pass over audio sources 0 and 1, then video sources 0 and 1; a
    // failing probe is logged and leaves that source's state as it was.
    void Pass();

private:
    Probes probes_;
    std::array<AUDIO_CURRENT_STATE, kSources> audio_{AUDIO_CURRENT_NORMAL, AUDIO_CURRENT_NORMAL};
    std::array<VIDEO_SYNC_STATE, kSources> video_{VIDEO_SYNC_LOCKED, VIDEO_SYNC_LOCKED};
};

}  // namespace vorn

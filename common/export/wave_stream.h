#pragma once
// WAV export: RIFF WAVE files in the audio source's output codec.

#include "common/export/audio_source.h"
#include "common/export/stream.h"

namespace Export {

class WaveStream : public Stream {
public:
    // Frames from start to end (seconds); no bounds are checked: an empty or
    // reversed range gives no segment, a negative start counts from 0.
    // value goes into each file's private chunk.
    WaveStream(AudioSource* audio, double start, double end, int value);
};

} // namespace Export

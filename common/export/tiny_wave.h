#pragma once
// Oscillogram: the peak envelope of a time range of audio, at most about 4096
// points, as a mono 16-bit WAV file whose sample rate is the point rate, so
// that the envelope keeps the duration of the range.

#include <cstdint>
#include <memory>

#include "common/export/audio_source.h"
#include "common/export/writer.h"

namespace Export {

class TinyWave : public ThinAudio {
public:
    // "Internal: invalid parameters for TinyWave::TinyWave()." for a range
    // without frames (start and end in one frame, or end before start).
    TinyWave(AudioSource* audio, double start, double end);

    // The file size in bytes, known before any sample is read.
    uint32_t GetSize() const { return 2 * static_cast<uint32_t>(pointCount_) + 46; }
    // Reads the range, computes the points and writes the file.
    void Write(Writer& writer);

    int GetPointCount() const { return pointCount_; }
    int GetPointRate() const { return pointRate_; }

    // Each sample raises the point it falls on to its magnitude.
    void AddSamples(const int16_t* samples, int count) override;

private:
    AudioSource* audio_;
    uint64_t first_;
    uint64_t count_;
    uint64_t sampleCounter_ = 0;
    int pointCount_;
    int pointRate_;
    double step_;
    std::unique_ptr<int16_t[]> points_;
};

} // namespace Export

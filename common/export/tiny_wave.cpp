/*
 * Builds the oscillogram in two steps. The constructor fixes the point rate, the point count and
 * therefore the file size. Write then emits the WAV header, zeroes the points, has the source thin
 * the frames and feed them back through AddSamples, and finally emits the points. Write resets the
 * points and the sample counter before it reads, so it can run more than once.
 */
#include "common/export/tiny_wave.h"

#include <algorithm>
#include <stdexcept>

namespace Export {
namespace {

constexpr uint64_t kMaxPoints = 4096;

} // namespace

TinyWave::TinyWave(AudioSource* audio, double start, double end) : audio_(audio) {
    if (!audio) throw std::runtime_error("Internal: invalid parameters for TinyWave::TinyWave().");
    first_ = audio->FrameAt(start);
    const uint64_t last = audio->FrameAt(end);
    // A reversed range would wrap the unsigned count into a huge buffer.
    if (last <= first_) throw std::runtime_error("Internal: invalid parameters for TinyWave::TinyWave().");
    count_ = last - first_;

    const int rate = audio->GetSampleRate();
    const int channels = audio->GetChannels();
    if (count_ > kMaxPoints) {
        // For example, rate 8000 and 80000 frames give 8000 * 4096 / 80000 = 409.6, which
        // truncates to 409 points a second.
        pointRate_ =
            static_cast<int>(static_cast<double>(rate) * static_cast<double>(kMaxPoints) / static_cast<double>(count_));
        // A range longer than rate * 4096 frames truncates below 1.
        if (pointRate_ == 0) pointRate_ = 1;
    } else {
        pointRate_ = rate;
    }
    // step_ turns a sample count into a point index. It is divided by channels so that count_ *
    // channels samples span the points: for mono at 409 of 8000 it is 0.051125, and 80000 frames
    // give 4090 points.
    step_ = (static_cast<double>(pointRate_) / rate) / channels;
    pointCount_ = static_cast<int>((step_ * channels) * static_cast<double>(count_));
    // Rounding of the step can leave a single frame without its point; every
    // sample needs a point to land on.
    if (pointCount_ < 1) pointCount_ = 1;
    points_ = std::make_unique<int16_t[]>(static_cast<size_t>(pointCount_));
}

void TinyWave::AddSamples(const int16_t* samples, int count) {
    for (int i = 0; i < count; ++i) {
        auto index = static_cast<uint64_t>(static_cast<double>(sampleCounter_) * step_);
        if (index >= static_cast<uint64_t>(pointCount_)) index = static_cast<uint64_t>(pointCount_) - 1;
        const int sample = samples[i];
        // The negation of INT16_MIN does not fit in int16_t, so its magnitude is held at 32767.
        const auto magnitude = static_cast<int16_t>(sample == INT16_MIN ? 32767 : (sample < 0 ? -sample : sample));
        if (magnitude > points_[index]) points_[index] = magnitude;
        ++sampleCounter_;
    }
}

void TinyWave::Write(Writer& writer) {
    const auto points = static_cast<uint32_t>(pointCount_);
    WAVEFORMATEX format;
    format.wFormatTag = 1;
    format.nChannels = 1;
    format.nSamplesPerSec = static_cast<uint32_t>(pointRate_);
    format.nAvgBytesPerSec = 2 * static_cast<uint32_t>(pointRate_);
    format.nBlockAlign = 2;
    format.wBitsPerSample = 16;
    format.cbSize = 0;

    ByteBuffer header;
    // With the 4 that WriteListHeader adds, the field holds 2 * points + 38, which is GetSize()
    // minus 8.
    WriteListHeader(header, "RIFF", 2 * points + 34, "WAVE");
    WriteChunk(header, "fmt ", nullptr, kWaveFormatExSize);
    PutFormat(header, format);
    WriteChunk(header, "data", nullptr, 2 * points);
    header.SendTo(writer);

    std::fill_n(points_.get(), pointCount_, int16_t{0});
    sampleCounter_ = 0;
    audio_->ThinFrames(first_, count_, *this);

    ByteBuffer body;
    for (uint32_t i = 0; i < points; ++i) body.PutU16(static_cast<uint16_t>(points_[i]));
    body.SendTo(writer);
}

} // namespace Export

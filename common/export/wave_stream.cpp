/*
 * Writes audio as a series of WAV files. The constructor cuts the frame range with SplitFrames and
 * adds one WaveSegment for each run. Each segment writes its header and then its frames from the
 * source.
 */
#include "common/export/wave_stream.h"

#include <stdexcept>

namespace Export {
namespace {

// 12 bytes of RIFF header, 26 of fmt chunk, 28 of private chunk and 8 of data chunk header.
constexpr uint32_t kWaveHeaderSize = 74;

class WaveSegment : public Segment {
public:
    WaveSegment(AudioSource* audio, uint64_t first, uint32_t count, int value)
        : audio_(audio), first_(first), count_(count), value_(value) {}

    uint32_t GetSize() override { return DataSize() + kWaveHeaderSize; }

    // No pad byte follows data of odd size, and no size counts one.
    void Write(Writer& writer) override {
        WAVEFORMATEX format;
        audio_->FillFormat(format);
        ByteBuffer header;
        // WriteListHeader adds 4, so the field holds the file size minus 8.
        WriteListHeader(header, "RIFF", DataSize() + kWaveHeaderSize - 12, "WAVE");
        WriteChunk(header, "fmt ", nullptr, kWaveFormatExSize);
        PutFormat(header, format);
        WritePrivateChunk(header, value_);
        WriteChunk(header, "data", nullptr, DataSize());
        header.SendTo(writer);
        audio_->Write(first_, count_, writer);
    }

private:
    // This cannot wrap: SplitFrames keeps count_ times the frame size within the segment size
    // limit.
    uint32_t DataSize() const { return count_ * static_cast<uint32_t>(audio_->GetOutputFrameSize()); }

    AudioSource* audio_;
    uint64_t first_;
    uint32_t count_;
    int value_;
};

} // namespace

WaveStream::WaveStream(AudioSource* audio, double start, double end, int value) {
    if (!audio) throw std::runtime_error("Invalid source.");
    SplitFrames(audio->FrameAt(start), audio->FrameAt(end), audio->GetOutputFrameSize(),
                [&](uint64_t first, uint32_t count) {
                    AddSegment(std::make_unique<WaveSegment>(audio, first, count, value));
                });
}

} // namespace Export

#pragma once
// Readers of recorded audio: data files of interleaved samples, numbered frame
// by frame (one sample of every channel) across the fragments of one source.

#include <cstdint>
#include <string>

#include "common/export/audio_codec.h"
#include "common/export/fragment.h"
#include "common/export/list.h"
#include "common/export/writer.h"

namespace Export {

// Receives 16-bit samples, the channels of a frame one after the other.
class ThinAudio {
public:
    virtual ~ThinAudio() = default;
    virtual void AddSamples(const int16_t* samples, int count) = 0;
};

// One audio data file; a partial last frame is ignored.
class AudioFragment : public Fragment, public ListItem<AudioFragment> {
public:
    AudioFragment(const std::string& path, uint64_t firstFrame, int frameSize);

    uint64_t GetFirstFrame() const { return firstFrame_; }
    uint32_t GetFrameCount() const { return frameCount_; }

    // Copies a byte range converted from the input to the output codec.
    void WriteConverted(uint32_t offset, uint32_t size, int inputCodec, int outputCodec, Writer& writer);
    // Hands a byte range to the sink as 16-bit samples.
    void ThinSamples(uint32_t offset, uint32_t size, int inputCodec, ThinAudio& sink);

private:
    uint64_t firstFrame_;
    uint32_t frameCount_;
};

class AudioSource {
public:
    // "Invalid audio attributes." when the sample rate or the channel count is
    // below 1, or the channel count does not fit the formats' 16-bit field.
    AudioSource(int codec, int sampleRate, int channels);
    AudioSource(const AudioSource&) = delete;
    AudioSource& operator=(const AudioSource&) = delete;

    // Appends a fragment; its frames follow the frames already added.
    void AddFragment(const std::string& path);
    // The codec the exports write; starts as the input codec.
    void SetOutputCodec(int codec);

    // The frame at a time from the start: truncated, 0 below 0 (and for NaN),
    // the total frame count past the end.
    uint64_t FrameAt(double seconds) const;
    // Writes count frames from frame first in the output codec.
    void Write(uint64_t first, uint32_t count, Writer& writer);
    // Feeds count frames from frame first to the sink as 16-bit samples.
    void ThinFrames(uint64_t first, uint64_t count, ThinAudio& sink);
    // The wave format of the output codec (PCM, mu-law or A-law).
    void FillFormat(WAVEFORMATEX& format) const;

    int GetInputCodec() const { return inputCodec_; }
    int GetOutputCodec() const { return outputCodec_; }
    int GetSampleRate() const { return sampleRate_; }
    int GetChannels() const { return channels_; }
    int GetInputFrameSize() const { return inputFrameSize_; }
    int GetOutputFrameSize() const { return outputFrameSize_; }
    int64_t GetTotalFrames() const { return static_cast<int64_t>(totalFrames_); }
    int GetFragmentCount() const { return fragments_.Count(); }

private:
    // Calls visit(fragment, byte offset, byte length) for the fragments that
    // hold frames [first, first + count); throws the messages of the caller.
    template <class Visit>
    void ForEachRange(uint64_t first, uint64_t count, const char* invalid, const char* notFound, Visit visit);

    int inputCodec_;
    int outputCodec_;
    int sampleRate_;
    int channels_;
    int inputFrameSize_;
    int outputFrameSize_;
    uint64_t totalFrames_ = 0;
    List<AudioFragment> fragments_;
};

} // namespace Export

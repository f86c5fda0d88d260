#include "common/export/raw_stream.h"

#include <cstdint>
#include <stdexcept>

namespace Export {
namespace {

const char kTooLarge[] = "Export is too large for one file.";

void CheckBounds(const void* source, double start, double end) {
    if (!(start >= 0) || !(end >= start)) throw std::runtime_error("Invalid time bounds.");
    if (!source) throw std::runtime_error("Invalid source.");
}

class RawVideoSegment : public Segment {
public:
    RawVideoSegment(VideoSource* video, int first, int count, int value)
        : video_(video), first_(first), count_(count), value_(value) {}

    // The cursor is placed even for an empty range, so a start at or past the
    // last frame fails here as in Write.
    uint32_t GetSize() override {
        uint64_t size = 0;
        ForEachFrame([&](const VideoFrame& frame) { size += frame.GetSize(); });
        // The size field of a download is 32 bits wide; a wrapped size would
        // announce a wrong length.
        if (size > UINT32_MAX) throw std::runtime_error(kTooLarge);
        return static_cast<uint32_t>(size);
    }

    void Write(Writer& writer) override {
        ForEachFrame([&](const VideoFrame& frame) { frame.Write(writer); });
    }

private:
    template <class Visit>
    void ForEachFrame(Visit visit) const {
        VideoFrame frame;
        video_->GetFirstFrame(frame, first_);
        for (int i = 0; i < count_; ++i) {
            visit(frame);
            frame.Next();
        }
    }

    VideoSource* video_;
    int first_;
    int count_;
    [[maybe_unused]] int value_;  // kept for the caller, not written
};

class RawAudioSegment : public Segment {
public:
    RawAudioSegment(AudioSource* audio, uint64_t first, uint64_t count, int value)
        : audio_(audio), first_(first), count_(count), value_(value) {}

    uint32_t GetSize() override {
        const uint64_t size = count_ * static_cast<uint64_t>(audio_->GetOutputFrameSize());
        if (size > UINT32_MAX) throw std::runtime_error(kTooLarge);
        return static_cast<uint32_t>(size);
    }

    // An empty range has size 0 and fails here with the source's message.
    void Write(Writer& writer) override {
        GetSize();
        audio_->Write(first_, static_cast<uint32_t>(count_), writer);
    }

private:
    AudioSource* audio_;
    uint64_t first_;
    uint64_t count_;
    [[maybe_unused]] int value_;  // kept for the caller, not written
};

} // namespace

RawVideoStream::RawVideoStream(VideoSource* video, double start, double end, int value) {
    CheckBounds(video, start, end);
    const int first = video->FrameAt(start);
    AddSegment(std::make_unique<RawVideoSegment>(video, first, video->FrameAt(end) - first, value));
}

RawAudioStream::RawAudioStream(AudioSource* audio, double start, double end, int value) {
    CheckBounds(audio, start, end);
    const uint64_t first = audio->FrameAt(start);
    AddSegment(std::make_unique<RawAudioSegment>(audio, first, audio->FrameAt(end) - first, value));
}

} // namespace Export

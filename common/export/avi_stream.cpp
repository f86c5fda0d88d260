#include "common/export/avi_stream.h"

#include <stdexcept>
#include <vector>

namespace Export {
namespace {

constexpr uint32_t kAvihSize = 56;
constexpr uint32_t kStreamHeaderSize = 64;
constexpr uint32_t kVideoStreamListSize = 4 + 8 + kStreamHeaderSize + 8 + kBitmapInfoHeaderSize;  // 124
constexpr uint32_t kAudioStreamListSize = 4 + 8 + kStreamHeaderSize + 8 + kWaveFormatExSize;      // 102
constexpr uint32_t kIndexEntrySize = 16;
constexpr uint32_t kKeyFrameFlag = 0x10;  // AVIIF_KEYFRAME
constexpr uint32_t kHasIndexFlag = 0x10;  // AVIF_HASINDEX

const char kGroupTooLarge[] = "Group of pictures exceeds the segment size limit.";

// One AVI file: a run of video frames, an audio range, or both. The three
// kinds of the format (audio only, video only, video with audio) differ only
// in which streams are present, so one class writes them all.
class AviSegment : public Segment {
public:
    AviSegment(AudioSource* audio, uint64_t audioFirst, uint32_t audioCount, VideoSource* video, int videoFirst,
               int videoCount, int value)
        : audio_(audio), audioFirst_(audioFirst), audioCount_(audioCount), video_(video), videoFirst_(videoFirst),
          videoCount_(videoCount), value_(value) {
        if (video_) videoBytes_ = SumVideoChunks();
        if (ComputeSize() > UINT32_MAX) throw std::runtime_error(kGroupTooLarge);
    }

    uint32_t GetSize() override { return static_cast<uint32_t>(ComputeSize()); }

    void Write(Writer& writer) override {
        ByteBuffer header;
        PutHeaders(header);
        header.SendTo(writer);

        ByteBuffer index;
        uint32_t position = FirstChunkPosition();
        if (video_) {
            VideoFrame frame;
            video_->GetFirstFrame(frame, videoFirst_);
            for (int i = 0; i < videoCount_; ++i) {
                if (i > 0 && !frame.Next())
                    throw std::runtime_error("Internal: VideoSource::GetFirstFrame(): Invalid frame number.");
                PutIndexEntry(index, "00dc", frame.IsKey() ? kKeyFrameFlag : 0, position, frame.GetSize());
                WriteChunk(writer, "00dc", nullptr, frame.GetSize());
                frame.Write(writer);
                WritePadIfOdd(writer, frame.GetSize());
                position += 8 + static_cast<uint32_t>(EvenUp(frame.GetSize()));
            }
        }
        if (audio_) {
            const char* chunkId = video_ ? "01wb" : "00wb";
            const uint32_t size = AudioBytes();
            PutIndexEntry(index, chunkId, kKeyFrameFlag, position, size);
            WriteChunk(writer, chunkId, nullptr, size);
            // An empty range (audio that ends before this run of video) still
            // gets its empty chunk, so the file stays as long as announced.
            if (audioCount_ > 0) audio_->Write(audioFirst_, audioCount_, writer);
            WritePadIfOdd(writer, size);
        }
        WriteChunk(writer, "idx1", nullptr, static_cast<uint32_t>(index.Size()));
        index.SendTo(writer);
    }

private:
    int StreamCount() const { return (audio_ ? 1 : 0) + (video_ ? 1 : 0); }
    uint32_t AudioBytes() const { return audioCount_ * static_cast<uint32_t>(audio_->GetOutputFrameSize()); }
    uint32_t IndexEntries() const { return static_cast<uint32_t>(videoCount_) + (audio_ ? 1 : 0); }
    uint32_t HeaderListSize() const {
        return 4 + 8 + kAvihSize + (video_ ? 8 + kVideoStreamListSize : 0) + (audio_ ? 8 + kAudioStreamListSize : 0);
    }
    // RIFF header, "hdrl" list, private chunk, "movi" list header.
    uint32_t FirstChunkPosition() const { return 12 + 8 + HeaderListSize() + 8 + kPrivateChunkSize + 12; }
    uint64_t MovieDataSize() const { return videoBytes_ + (audio_ ? 8 + EvenUp(AudioBytes()) : 0); }
    uint64_t ComputeSize() const {
        return FirstChunkPosition() + MovieDataSize() + 8 + uint64_t{kIndexEntrySize} * IndexEntries();
    }

    // Each frame takes its chunk header and its bytes padded to even.
    uint64_t SumVideoChunks() const {
        uint64_t total = 0;
        VideoFrame frame;
        video_->GetFirstFrame(frame, videoFirst_);
        for (int i = 0; i < videoCount_; ++i) {
            if (i > 0 && !frame.Next())
                throw std::runtime_error("Internal: VideoSource::GetFirstFrame(): Invalid frame number.");
            total += 8 + EvenUp(frame.GetSize());
        }
        return total;
    }

    void PutHeaders(ByteBuffer& out) const {
        WriteListHeader(out, "RIFF", static_cast<uint32_t>(ComputeSize() - 12), "AVI ");
        WriteListHeader(out, "LIST", HeaderListSize() - 4, "hdrl");
        WriteChunk(out, "avih", nullptr, kAvihSize);
        out.PutU32(video_ ? 1000000u / static_cast<uint32_t>(video_->GetFps()) : 0);  // microseconds per frame
        out.PutU32(0);                                                                // maximum bytes per second
        out.PutU32(video_ ? 2 : 0);                                                   // padding granularity
        out.PutU32(kHasIndexFlag);
        out.PutU32(video_ ? static_cast<uint32_t>(videoCount_) : audioCount_);        // total frames
        out.PutU32(0);                                                                // initial frames
        out.PutU32(static_cast<uint32_t>(StreamCount()));
        out.PutU32(0);                                                                // suggested buffer size
        out.PutU32(video_ ? static_cast<uint32_t>(video_->GetWidth()) : 0);
        out.PutU32(video_ ? static_cast<uint32_t>(video_->GetHeight()) : 0);
        out.PutZeros(16);
        if (video_) {
            WriteListHeader(out, "LIST", kVideoStreamListSize - 4, "strl");
            PutStreamHeader(out, "vids", video_->GetFourCC(), static_cast<uint32_t>(video_->GetFps()),
                            static_cast<uint32_t>(videoCount_), 0);
            BITMAPINFOHEADER format;
            video_->FillFormat(format);
            WriteChunk(out, "strf", nullptr, kBitmapInfoHeaderSize);
            PutFormat(out, format);
        }
        if (audio_) {
            WriteListHeader(out, "LIST", kAudioStreamListSize - 4, "strl");
            PutStreamHeader(out, "auds", nullptr, static_cast<uint32_t>(audio_->GetSampleRate()), audioCount_,
                            static_cast<uint32_t>(audio_->GetOutputFrameSize()));
            WAVEFORMATEX format;
            audio_->FillFormat(format);
            WriteChunk(out, "strf", nullptr, kWaveFormatExSize);
            PutFormat(out, format);
        }
        WritePrivateChunk(out, value_);
        WriteListHeader(out, "LIST", static_cast<uint32_t>(MovieDataSize()), "movi");
    }

    static void PutStreamHeader(ByteBuffer& out, const char* type, const char* handler, uint32_t rate,
                                uint32_t length, uint32_t sampleSize) {
        WriteChunk(out, "strh", nullptr, kStreamHeaderSize);
        out.PutFourCC(type);
        if (handler) out.PutFourCC(handler);
        else out.PutU32(0);
        out.PutZeros(12);  // flags, priority and language, initial frames
        out.PutU32(1);     // scale
        out.PutU32(rate);
        out.PutU32(0);     // start
        out.PutU32(length);
        out.PutZeros(8);   // suggested buffer size, quality
        out.PutU32(sampleSize);
        out.PutZeros(kStreamHeaderSize - 48);
    }

    static void PutIndexEntry(ByteBuffer& index, const char* chunkId, uint32_t flags, uint32_t position,
                              uint32_t size) {
        index.PutFourCC(chunkId);
        index.PutU32(flags);
        index.PutU32(position);
        index.PutU32(size);
    }

    AudioSource* audio_;
    uint64_t audioFirst_;
    uint32_t audioCount_;
    VideoSource* video_;
    int videoFirst_;
    int videoCount_;
    int value_;
    uint64_t videoBytes_ = 0;
};

} // namespace

AviStream::AviStream(AudioSource* audio, VideoSource* video, double start, double end, int value) {
    if (!(start >= 0) || !(end >= start)) throw std::runtime_error("Invalid time bounds.");
    if (!audio && !video) throw std::runtime_error("Invalid source.");
    if (video) {
        CutVideo(audio, *video, start, end, value);
        return;
    }
    SplitFrames(audio->FrameAt(start), audio->FrameAt(end), audio->GetOutputFrameSize(),
                [&](uint64_t first, uint32_t count) {
                    AddSegment(std::make_unique<AviSegment>(audio, first, count, nullptr, 0, 0, value));
                });
}

// Cuts the video at key frames: each file holds whole groups of pictures from
// the first key frame at or after start up to and including the frame at end,
// as many as fit the size limit together with their audio.
void AviStream::CutVideo(AudioSource* audio, VideoSource& video, double start, double end, int value) {
    const int fps = video.GetFps();
    const int last = video.FrameAt(end);
    const auto audioAt = [&](int frame) { return audio->FrameAt(static_cast<double>(frame) / fps); };

    VideoFrame cursor;
    video.GetFirstFrame(cursor, video.FrameAt(start));
    while (!cursor.IsKey()) {
        if (!cursor.Next() || cursor.GetNumber() > last) throw std::runtime_error("First key frame not found.");
    }

    int first = cursor.GetNumber();
    for (bool finished = false; !finished;) {
        uint64_t size = 0;
        int lastKey = first;
        int segmentEnd;
        for (;;) {
            size += EvenUp(cursor.GetSize()) + 8 + kIndexEntrySize;
            uint64_t test = size;
            if (audio)
                test += uint64_t(audio->GetOutputFrameSize()) * (audioAt(cursor.GetNumber() + 1) - audioAt(first));
            if (test > kSegmentSizeLimit) {
                // A single group of pictures that does not fit cannot be cut
                // at a key frame; stopping here would end the export short.
                if (lastKey == first) throw std::runtime_error(kGroupTooLarge);
                segmentEnd = lastKey - 1;
                if (!cursor.IsKey()) video.GetFirstFrame(cursor, lastKey);
                break;
            }
            if (!cursor.Next() || cursor.GetNumber() >= last) {
                segmentEnd = cursor.GetNumber();
                finished = true;
                break;
            }
            if (cursor.IsKey()) lastKey = cursor.GetNumber();
        }
        // A run of one frame is a segment too (the last key frame of the range).
        const int count = segmentEnd - first + 1;
        uint64_t audioFirst = 0;
        uint32_t audioCount = 0;
        if (audio) {
            audioFirst = audioAt(first);
            audioCount = static_cast<uint32_t>(audioAt(first + count) - audioFirst);
        }
        AddSegment(std::make_unique<AviSegment>(audio, audioFirst, audioCount, &video, first, count, value));
        first = lastKey;
    }
}

} // namespace Export
